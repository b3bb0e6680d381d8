#include "cmd/pii-service/server.h"

#include <chrono>

#include "gen/pii/v1/pii.grpc.pb.h"

namespace ostrane::piiservice {

namespace {

namespace v1 = ::pii::v1;
namespace log = platform::log;

// Fills `resp` for `req`.
void detect(const Pseudonymizer& p, log::Logger& logger, const v1::PiiRequest& req,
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

void health(v1::HealthResponse* resp) {
  resp->set_status("SERVING");
  resp->set_ner_model_loaded(true);
  resp->set_spacy_model("gazetteer-fr");
}

class callbackService final : public v1::PiiService::CallbackService {
 public:
  callbackService(Pseudonymizer p, log::Logger& logger) : p_(std::move(p)), logger_(logger) {}

  grpc::ServerUnaryReactor* Detect(grpc::CallbackServerContext* ctx, const v1::PiiRequest* req,
                                   v1::PiiResponse* resp) override {
    detect(p_, logger_, *req, resp);
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
  grpc::ServerUnaryReactor* Health(grpc::CallbackServerContext* ctx, const v1::HealthRequest*,
                                   v1::HealthResponse* resp) override {
    health(resp);
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

 private:
  const Pseudonymizer p_;
  log::Logger& logger_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewService(Pseudonymizer p, log::Logger& logger) {
  return std::make_unique<callbackService>(std::move(p), logger);
}

}  // namespace ostrane::piiservice
