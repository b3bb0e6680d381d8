#pragma once
// The pii.v1 service over the detector: Detect and Health on gRPC's
// callback API, each call answered on the thread that received it (its
// synchronous API measured slower here).

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <memory>

#include "cmd/pii-service/analyze.h"
#include "platform/log/log.h"

namespace ostrane::piiservice {

std::unique_ptr<grpc::Service> NewService(Pseudonymizer p, platform::log::Logger& logger);

}  // namespace ostrane::piiservice
