/*
 * Exposes the detector under two gRPC method paths. A Detect body is parsed into a wire request,
 * analyzed, and written straight to response bytes: text, then entities, then processing time.
 * Health goes through the generated protobuf messages instead. Both handlers turn a body they
 * cannot decode into an internal error before doing other work.
 */
#include "cmd/pii-service/server.h"

#include <chrono>

namespace ostrane::piiservice {

namespace v1 = ::pii::v1;
namespace log = platform::log;
namespace grpc = platform::grpc;

void Detect(const Pseudonymizer& p, log::Logger& logger, const pii::wire::Request& req,
            std::string& response) {
  const auto start = std::chrono::steady_clock::now();
  DetectOptions options;
  options.enable_ner = req.enable_ner;
  options.confidence_threshold = req.confidence_threshold;
  const Analysis a = Analyze(p, req.text, req.tenant_id, options);
  // A size estimate to limit reallocations, not a bound: 4 entities reserve 400 bytes beyond the
  // text, and the string still grows if that is short.
  response.reserve(a.anonymized.size() + 96 * a.entities.size() + 16);
  pii::wire::AppendResponseText(response, a.anonymized);
  for (const Entity& e : a.entities) {
    pii::wire::AppendResponseEntity(response, e);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The cast truncates, so 1.9 ms is sent as 1 and anything under a millisecond as 0; the log
  // entry keeps the full duration.
  pii::wire::AppendProcessingTime(
      response, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  logger.Debug("detect",
               {log::String("tenant_id", req.tenant_id), log::String("request_id", req.request_id),
                log::Int("entities", static_cast<int64_t>(a.entities.size())),
                log::Bool("zero_retention", req.zero_retention), log::Duration("latency", took)});
}

// The values are constants; nothing is probed, so a reply shows only that the server answers.
void Health(v1::HealthResponse* resp) {
  resp->set_status("SERVING");
  resp->set_ner_model_loaded(true);
  resp->set_spacy_model("gazetteer-fr");
}

namespace {
constexpr std::string_view kBadRequest = "grpc: error unmarshalling request";
}  // namespace

void Register(grpc::Server& server, const Pseudonymizer& p, log::Logger& logger) {
  server.Handle("/pii.v1.PiiService/Detect",
                [&p, &logger](std::string_view in, std::string& out) -> grpc::Status {
                  pii::wire::Request req;
                  if (!pii::wire::ParseRequest(in, req).ok()) {
                    return {grpc::Code::kInternal, std::string(kBadRequest)};
                  }
                  Detect(p, logger, req, out);
                  return {};
                });
  server.Handle("/pii.v1.PiiService/Health",
                [](std::string_view in, std::string& out) -> grpc::Status {
                  v1::HealthRequest req;
                  // An empty body is a valid HealthRequest in protobuf and passes this check.
                  if (!req.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
                    return {grpc::Code::kInternal, std::string(kBadRequest)};
                  }
                  v1::HealthResponse resp;
                  Health(&resp);
                  resp.SerializeToString(&out);
                  return {};
                });
}

}  // namespace ostrane::piiservice
