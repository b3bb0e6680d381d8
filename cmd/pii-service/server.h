#pragma once
// The pii.v1 service over the detector: Detect and Health as gRPC unary
// handlers, answered inline on the I/O thread that read the call.

#include "cmd/pii-service/analyze.h"
#include "gen/pii/v1/pii.pb.h"
#include "platform/grpc/server.h"
#include "platform/log/log.h"

namespace ostrane::piiservice {

// Fills `resp` for `req`.
void Detect(const Pseudonymizer& p, platform::log::Logger& logger, const ::pii::v1::PiiRequest& req,
            ::pii::v1::PiiResponse* resp);
void Health(::pii::v1::HealthResponse* resp);

// Registers "/pii.v1.PiiService/Detect" and "/pii.v1.PiiService/Health" on
// `server`. `p` and `logger` must outlive it.
void Register(platform::grpc::Server& server, const Pseudonymizer& p,
              platform::log::Logger& logger);

}  // namespace ostrane::piiservice
