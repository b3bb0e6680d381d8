/*
 * Runs an in-process gRPC service whose answers come from a test's function. A call is copied into
 * a Seen, recorded, and passed to the function; the Reply it returns becomes a response or a
 * failed status, sent at once or from a sleeping thread. The test's thread and gRPC's own threads
 * meet in the request list and the function, which one mutex guards.
 */
#include "internal/pii/testing/fake_server.h"

#include <grpcpp/grpcpp.h>

#include <thread>

#include "gen/pii/v1/pii.grpc.pb.h"

namespace ostrane::pii::testing {

namespace v1 = ::pii::v1;

struct FakeServer::Impl final : v1::PiiService::CallbackService {
  // Guards fn and seen; server is used by Start and Stop without it.
  mutable std::mutex mu;
  Fn fn;
  std::vector<Seen> seen;
  std::unique_ptr<grpc::Server> server;

  grpc::ServerUnaryReactor* Detect(grpc::CallbackServerContext* ctx, const v1::PiiRequest* req,
                                   v1::PiiResponse* resp) override {
    Seen s;
    s.text = req->text();
    s.tenant_id = req->tenant_id();
    s.request_id = req->request_id();
    s.has_options = req->has_options();
    s.enable_ner = req->options().enable_ner();
    s.confidence_threshold = req->options().confidence_threshold();
    s.zero_retention = req->options().zero_retention();
    s.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx->deadline() - std::chrono::system_clock::now());
    // The function is copied under the lock but called outside it, so it may itself use SetFn or
    // requests() without deadlock, and a slow one does not hold up other calls.
    Fn f;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
      f = fn;
    }
    Reply r;
    if (f) {
      r = f(s);
    } else {
      r.result.AnonymizedText = s.text;
    }
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    if (r.delay.count() > 0) {
      // Answer later from a thread of our own; the server waits for it.
      std::thread([reactor, resp, r = std::move(r)]() mutable {
        std::this_thread::sleep_for(r.delay);
        answer(r, resp, reactor);
      }).detach();
      return reactor;
    }
    answer(r, resp, reactor);
    return reactor;
  }

  // Fills resp before Finish, which must come last and once per call: after it gRPC may release
  // both objects.
  static void answer(const Reply& r, v1::PiiResponse* resp, grpc::ServerUnaryReactor* reactor) {
    if (r.status_code != 0) {
      reactor->Finish(grpc::Status(static_cast<grpc::StatusCode>(r.status_code), r.status_message));
      return;
    }
    resp->set_anonymized_text(r.result.AnonymizedText);
    resp->set_processing_time_ms(r.result.ProcessingTimeMs);
    for (const Entity& e : r.result.Entities) {
      v1::PiiEntity* x = resp->add_entities();
      x->set_entity_type(e.EntityType);
      x->set_original_value(e.OriginalValue);
      x->set_pseudonym(e.Pseudonym);
      x->set_start(e.Start);
      x->set_end(e.End);
      x->set_confidence(e.Confidence);
      x->set_detection_layer(e.DetectionLayer);
    }
    reactor->Finish(grpc::Status::OK);
  }
};

std::unique_ptr<FakeServer> FakeServer::Start(Fn fn) {
  std::unique_ptr<FakeServer> s(new FakeServer());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->fn = std::move(fn);
  int port = 0;
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(s->impl_.get());
  s->impl_->server = b.BuildAndStart();
  // Port 0 asks the system for a free one; BuildAndStart stores the choice in port, so a 0 left
  // there means the bind failed.
  if (!s->impl_->server || port == 0) {
    return nullptr;
  }
  s->address_ = "127.0.0.1:" + std::to_string(port);
  return s;
}

FakeServer::~FakeServer() { Stop(); }

std::vector<Seen> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

void FakeServer::SetFn(Fn fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fn = std::move(fn);
}

void FakeServer::Stop() {
  if (impl_ && impl_->server) {
    // Running calls get one second before they are cancelled; Wait then blocks until their
    // handlers are done.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

}  // namespace ostrane::pii::testing
