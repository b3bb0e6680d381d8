#pragma once
// The pii.v1 service over the detector: Detect and Health, on gRPC's
// synchronous API (the server's polling threads answer the calls) or its
// callback API.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <memory>

#include "cmd/pii-service/analyze.h"
#include "platform/log/log.h"

namespace ostrane::piiservice {

enum class Mode { kSync, kCallback };

std::unique_ptr<grpc::Service> NewService(Pseudonymizer p, platform::log::Logger& logger,
                                          Mode mode = Mode::kCallback);

}  // namespace ostrane::piiservice
