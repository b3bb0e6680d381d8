// The PII step's costs: detecting in a ~1 KB French prompt, and one Detect
// round trip on loopback from the gateway's client, against this service and
// against a stock grpc++ server that answers inline on its completion-queue
// thread; and grpc++ on both ends as the floor of stock gRPC. Round trips
// report their median as p50_us.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cmd/pii-service/analyze.h"
#include "cmd/pii-service/server.h"
#include "gen/pii/v1/pii.grpc.pb.h"
#include "internal/pii/client.h"
#include "platform/http/testing.h"

namespace {

using namespace ostrane;
namespace log = platform::log;
namespace v1 = ::pii::v1;
using Clock = std::chrono::steady_clock;

// Builds the fixed French prompt that the benchmarks share. It carries one name, one e-mail
// address, one phone number and one IBAN, which is where the count of four checked in clientDetect
// comes from. Sizes are bytes, so accented letters count twice in UTF-8. The filler is 80 bytes a
// turn, so the result falls between 1024 and 1103 bytes.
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

// One instance for the whole process, built on first use. Being static, it outlives each server
// that keeps a reference to it, and the thread-safe initialisation matters because server threads
// call this too.
const piiservice::Pseudonymizer& pseudonymizer() {
  static const piiservice::Pseudonymizer p("bench-key");
  return p;
}

// Per-iteration times, reported as their median.
struct Latencies {
  std::vector<double> us;
  // The clock is read before push_back runs, so growth of the vector is not charged to the sample.
  void Add(Clock::time_point t0) {
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Reorders the samples in place. With an even count this takes the upper of the two middle
  // values: 4 samples give index 2, the third smallest. A run that fails on its first iteration
  // has no samples and reports no counter.
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
  }
};

// This service on our own HTTP/2 server, one I/O thread.
struct OwnServer {
  platform::grpc::Server server{platform::grpc::ServerOptions{1, 4 << 20}};
  std::string addr;
  OwnServer() {
    piiservice::Register(server, pseudonymizer(), log::Logger::Discard());
    // Port 0 lets the system pick a free port, so the address is known only after Listen returns.
    addr = "127.0.0.1:" + std::to_string(*server.Listen("127.0.0.1:0"));
    server.Start();
  }
};

// This service on grpc++'s async API, each call answered inline on the
// completion-queue thread (no hand-off).
struct GrpcServer {
  v1::PiiService::AsyncService service;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::unique_ptr<grpc::Server> server;
  std::thread poller;
  std::string addr;

  // State of one RPC, whose address is also its completion-queue tag. It must stay alive until its
  // last event comes back, and `answered` tells the two events apart: false when a request has
  // arrived, true when the reply has finished.
  struct Call {
    grpc::ServerContext ctx;
    v1::PiiRequest req;
    v1::PiiResponse resp;
    grpc::ServerAsyncResponseWriter<v1::PiiResponse> writer{&ctx};
    bool answered = false;
  };
  // Asks grpc++ for one more incoming Detect. Ownership of the Call passes to the poller loop,
  // which deletes it.
  void Arm() {
    auto* c = new Call;
    service.RequestDetect(&c->ctx, &c->req, &c->writer, cq.get(), cq.get(), c);
  }
  GrpcServer() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    // The queue has to be added before BuildAndStart, which is also the call that fills in `port`.
    cq = b.AddCompletionQueue();
    server = b.BuildAndStart();
    addr = "127.0.0.1:" + std::to_string(port);
    Arm();
    poller = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      // A normal call passes here twice: first as a new request, then after Finish, when it is
      // deleted. At shutdown the Call still waiting for a request returns with ok false and is
      // deleted without an answer.
      while (cq->Next(&tag, &ok)) {
        auto* c = static_cast<Call*>(tag);
        if (!ok || c->answered) {
          delete c;
          continue;
        }
        // Re-arm before answering, so that a next request can be matched; without this the server
        // would take a single call.
        Arm();
        const ostrane::pii::wire::Request req{c->req.text(),
                                              c->req.tenant_id(),
                                              c->req.request_id(),
                                              c->req.options().enable_ner(),
                                              c->req.options().confidence_threshold(),
                                              c->req.options().zero_retention()};
        // Detect appends wire bytes, so each call starts from an empty string. The writer takes a
        // message, hence the parse back into resp, a cost included in the measured round trip.
        std::string encoded;
        piiservice::Detect(pseudonymizer(), log::Logger::Discard(), req, encoded);
        c->resp.ParseFromString(encoded);
        c->answered = true;
        c->writer.Finish(c->resp, grpc::Status::OK, c);
      }
    });
  }
  // The order matters: the server stops first, with a deadline of now so that open calls are
  // cancelled, then the queue. Next returns false only once the queue is shut down and drained,
  // which lets join return before the members are destroyed.
  ~GrpcServer() {
    server->Shutdown(std::chrono::system_clock::now());
    cq->Shutdown();
    poller.join();
  }
};

// Calls the analyzer directly, with no server or encoding, to show the detector's share of a round
// trip.
void BM_DetectPrompt1KB(benchmark::State& state) {
  const std::string text = prompt1KB();
  for (auto _ : state) {
    auto a = piiservice::Analyze(pseudonymizer(), text, "tenant", {true, 0.85f});
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectPrompt1KB);

// Shared body of the two client benchmarks; only the server behind `addr` differs. The client is
// local, so it is gone before the caller's server is destroyed.
void clientDetect(benchmark::State& state, const std::string& addr) {
  const std::string text = prompt1KB();
  auto client = *ostrane::pii::Client::New(addr, std::chrono::milliseconds(1000), false,
                                           log::Logger::Discard());
  Latencies lat;
  // The coroutine takes its state as parameters, not captures, so its frame does not depend on the
  // lambda object. The references stay valid because these locals live past the RunTask call.
  platform::http::RunTask([](benchmark::State& state, ostrane::pii::Client& c,
                             const std::string& text, Latencies& lat) -> Task<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      Context ctx;
      auto r = co_await c.Detect(ctx, text, "tenant", "req", true, false);
      // A wrong entity count fails the run, so an answer without full detection is never timed as
      // a success. The break is needed because SkipWithError does not leave the loop.
      if (!r.ok() || r->Entities.size() != 4) {
        state.SkipWithError(r.ok() ? "wrong entities" : r.error().message().c_str());
        break;
      }
      lat.Add(t0);
    }
  }(state, *client, text, lat));
  lat.Report(state);
}

void BM_ClientToOwnServer(benchmark::State& state) {
  OwnServer s;
  clientDetect(state, s.addr);
}
// Wall time is used because much of the work happens on server threads, which the calling thread's
// CPU time would miss.
BENCHMARK(BM_ClientToOwnServer)->UseRealTime();

void BM_ClientToGrpcServer(benchmark::State& state) {
  GrpcServer s;
  clientDetect(state, s.addr);
}
BENCHMARK(BM_ClientToGrpcServer)->UseRealTime();

// The floor of stock gRPC: grpc++'s blocking stub against the inline server.
void BM_RawGrpcFloor(benchmark::State& state) {
  GrpcServer s;
  const std::string text = prompt1KB();
  auto stub =
      v1::PiiService::NewStub(grpc::CreateChannel(s.addr, grpc::InsecureChannelCredentials()));
  // The request is built once outside the timed loop, so its construction is not measured.
  v1::PiiRequest req;
  req.set_text(text);
  req.mutable_options()->set_enable_ner(true);
  req.mutable_options()->set_confidence_threshold(0.85f);
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // A ClientContext serves a single call, so a new one is made each time and its setup counts in
    // the sample. The channel connects lazily, which makes the first sample slower; the median
    // hides that.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    v1::PiiResponse resp;
    if (!stub->Detect(&ctx, req, &resp).ok()) {
      state.SkipWithError("detect failed");
      break;
    }
    lat.Add(t0);
  }
  lat.Report(state);
}
BENCHMARK(BM_RawGrpcFloor)->UseRealTime();

}  // namespace
