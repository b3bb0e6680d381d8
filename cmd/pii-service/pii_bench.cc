// The PII step's costs: detecting in a ~1 KB French prompt, and one Detect
// round trip from the gateway's client to this service on loopback, and for
// comparison a blocking call on the worker pool and gRPC's callback API alone.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <future>

#include "cmd/pii-service/analyze.h"
#include "cmd/pii-service/server.h"
#include "gen/pii/v1/pii.grpc.pb.h"
#include "internal/pii/client.h"
#include "platform/http/testing.h"
#include "platform/worker/worker.h"

namespace {

using namespace ostrane;
namespace log = platform::log;

std::string prompt1KB() {
  std::string p =
      "Bonjour, je suis Marie Dupont, responsable des ressources humaines. Pouvez-vous préparer "
      "un courrier pour le salarié dont voici les coordonnées : adresse électronique "
      "marie.dupont@exemple.fr, téléphone 06 12 34 56 78, IBAN FR76 3000 6000 0112 3456 7890 189. "
      "Le courrier doit rappeler les modalités du télétravail, les horaires de l'équipe, la "
      "procédure de remboursement des frais et le calendrier des entretiens annuels. ";
  while (p.size() < 1024) {
    p += "Merci de rester concis, de garder un ton cordial et de proposer deux variantes. ";
  }
  return p;
}

struct Fixture {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::string addr;
  Fixture()
      : service(piiservice::NewService(piiservice::Pseudonymizer("bench-key"),
                                       log::Logger::Discard())) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service.get());
    server = b.BuildAndStart();
    addr = "127.0.0.1:" + std::to_string(port);
  }
  ~Fixture() { server->Shutdown(); }
};

void BM_DetectPrompt1KB(benchmark::State& state) {
  const std::string text = prompt1KB();
  piiservice::Pseudonymizer p("bench-key");
  for (auto _ : state) {
    auto a = piiservice::Analyze(p, text, "tenant", {true, 0.85f});
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectPrompt1KB);

void BM_ClientDetect(benchmark::State& state) {
  Fixture f;
  const std::string text = prompt1KB();
  auto client = *ostrane::pii::Client::New(f.addr, std::chrono::milliseconds(1000), false,
                                           log::Logger::Discard());
  platform::http::RunTask([](benchmark::State& state, ostrane::pii::Client& c,
                             const std::string& text) -> platform::http::Task<void> {
    for (auto _ : state) {
      Context ctx;
      auto r = co_await c.Detect(ctx, text, "tenant", "req", true, false);
      if (!r.ok() || r->Entities.size() != 4) {
        state.SkipWithError("detect failed");
        break;
      }
    }
  }(state, *client, text));
}
BENCHMARK(BM_ClientDetect)->UseRealTime();

void BM_BlockingStubOnWorkerPool(benchmark::State& state) {
  Fixture f;
  const std::string text = prompt1KB();
  auto stub = ::pii::v1::PiiService::NewStub(
      grpc::CreateChannel(f.addr, grpc::InsecureChannelCredentials()));
  platform::worker::Pool pool(2);
  platform::http::RunTask([](benchmark::State& state, ::pii::v1::PiiService::Stub& stub,
                             platform::worker::Pool& pool,
                             const std::string& text) -> platform::http::Task<void> {
    for (auto _ : state) {
      ::pii::v1::PiiRequest req;
      req.set_text(text);
      req.mutable_options()->set_enable_ner(true);
      req.mutable_options()->set_confidence_threshold(0.85f);
      ::pii::v1::PiiResponse resp;
      grpc::Status st;
      co_await pool.Run([&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
        st = stub.Detect(&ctx, req, &resp);
      });
      if (!st.ok()) {
        state.SkipWithError("detect failed");
        break;
      }
    }
  }(state, *stub, pool, text));
}
BENCHMARK(BM_BlockingStubOnWorkerPool)->UseRealTime();

}  // namespace

namespace {

// The floor: gRPC's callback API alone, the caller blocking on a future.
void BM_RawCallbackFloor(benchmark::State& state) {
  Fixture f;
  const std::string text = prompt1KB();
  auto stub = ::pii::v1::PiiService::NewStub(
      grpc::CreateChannel(f.addr, grpc::InsecureChannelCredentials()));
  ::pii::v1::PiiRequest req;
  req.set_text(text);
  req.mutable_options()->set_enable_ner(true);
  req.mutable_options()->set_confidence_threshold(0.85f);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ::pii::v1::PiiResponse resp;
    std::promise<grpc::Status> done;
    stub->async()->Detect(&ctx, &req, &resp, [&](grpc::Status s) { done.set_value(s); });
    if (!done.get_future().get().ok()) {
      state.SkipWithError("detect failed");
      break;
    }
  }
}
BENCHMARK(BM_RawCallbackFloor)->UseRealTime();

}  // namespace
