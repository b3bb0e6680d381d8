#pragma once
// The pii.v1 service over the detector: Detect and Health as gRPC unary
// handlers, answered inline on the I/O thread that read the call.

#include <string>

#include "cmd/pii-service/analyze.h"
#include "gen/pii/v1/pii.pb.h"
#include "internal/pii/wire.h"
#include "platform/grpc/server.h"
#include "platform/log/log.h"

namespace ostrane::piiservice {

// Appends the encoded PiiResponse for the decoded PiiRequest `req`.
void Detect(const Pseudonymizer& p, platform::log::Logger& logger, const pii::wire::Request& req,
            std::string& response);
void Health(::pii::v1::HealthResponse* resp);

// Registers "/pii.v1.PiiService/Detect" and "/pii.v1.PiiService/Health" on
// `server`. `p` and `logger` must outlive it.
void Register(platform::grpc::Server& server, const Pseudonymizer& p,
              platform::log::Logger& logger);

}  // namespace ostrane::piiservice
