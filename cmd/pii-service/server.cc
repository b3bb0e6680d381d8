#include "cmd/pii-service/server.h"

#include <chrono>

namespace ostrane::piiservice {

namespace v1 = ::pii::v1;
namespace log = platform::log;
namespace grpc = platform::grpc;

void Detect(const Pseudonymizer& p, log::Logger& logger, const v1::PiiRequest& req,
            v1::PiiResponse* resp) {
  const auto start = std::chrono::steady_clock::now();
  DetectOptions options;
  options.enable_ner = req.options().enable_ner();
  options.confidence_threshold = req.options().confidence_threshold();
  Analysis a = Analyze(p, req.text(), req.tenant_id(), options);
  resp->set_anonymized_text(std::move(a.anonymized));
  for (Entity& e : a.entities) {
    v1::PiiEntity* x = resp->add_entities();
    x->set_entity_type(std::move(e.type));
    x->set_original_value(std::move(e.value));
    x->set_pseudonym(std::move(e.pseudonym));
    x->set_start(e.start);
    x->set_end(e.end);
    x->set_confidence(e.confidence);
    x->set_detection_layer(std::move(e.layer));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  resp->set_processing_time_ms(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  logger.Debug("detect", {log::String("tenant_id", req.tenant_id()),
                          log::String("request_id", req.request_id()),
                          log::Int("entities", resp->entities_size()),
                          log::Bool("zero_retention", req.options().zero_retention()),
                          log::Duration("latency", took)});
}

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
                  v1::PiiRequest req;
                  if (!req.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
                    return {grpc::Code::kInternal, std::string(kBadRequest)};
                  }
                  v1::PiiResponse resp;
                  Detect(p, logger, req, &resp);
                  resp.SerializeToString(&out);
                  return {};
                });
  server.Handle("/pii.v1.PiiService/Health",
                [](std::string_view in, std::string& out) -> grpc::Status {
                  v1::HealthRequest req;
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
