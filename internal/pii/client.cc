#include "internal/pii/client.h"

#include <grpcpp/grpcpp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <utility>

#include "gen/pii/v1/pii.grpc.pb.h"
#include "internal/pii/status.h"

namespace ostrane::pii {

namespace v1 = ::pii::v1;

namespace asio = boost::asio;
namespace log = platform::log;
using platform::http::Task;

// Calls complete on one completion queue drained by the client's own thread,
// which only posts each result to the awaiting task's executor. (gRPC's
// callback API would share a process-wide queue whose teardown, when the last
// channel goes, races with the next channel's start-up.)
struct Client::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::PiiService::Stub> stub;
  grpc::CompletionQueue cq;
  std::thread poller;
  bool closed = false;

  void Poll();
  // Stops accepting calls; the poller drains what is in flight and ends.
  void Shutdown();
  ~Impl() { Shutdown(); }
};

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{100};

// One call's state; shared by the awaiting task, the cancellation hook and
// the completion, whichever ends last frees it.
struct Call {
  grpc::ClientContext rpc;
  v1::PiiRequest request;
  v1::PiiResponse response;
  std::unique_ptr<grpc::ClientAsyncResponseReader<v1::PiiResponse>> reader;
};

// The completion queue's tag: what to resume when the call has finished.
struct Pending {
  virtual ~Pending() = default;
  // Runs on the poller thread.
  virtual void Complete() = 0;
  std::shared_ptr<Call> call;
  grpc::Status status;
};

template <class Handler, class Executor>
struct PendingFor final : Pending {
  PendingFor(Handler h, Executor ex) : handler(std::move(h)), home(std::move(ex)) {}
  void Complete() override {
    asio::post(home, [h = std::move(handler), st = std::move(status)]() mutable {
      std::move(h)(std::move(st));
    });
  }
  Handler handler;
  Executor home;
};

// Starts the call and resumes the awaiting task on its own executor with the
// call's status.
Task<grpc::Status> run(v1::PiiService::Stub& stub, grpc::CompletionQueue& cq,
                       std::shared_ptr<Call> call) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto initiate = [&stub, &cq, call, ex](auto handler) mutable {
    auto home = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto* p =
        new PendingFor<decltype(handler), decltype(home)>(std::move(handler), std::move(home));
    Call* c = call.get();
    p->call = std::move(call);
    c->reader = stub.AsyncDetect(&c->rpc, c->request, &cq);
    c->reader->Finish(&c->response, &p->status, p);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace

void Client::Impl::Poll() {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(tag));
    p->Complete();
  }
}

void Client::Impl::Shutdown() {
  if (closed) {
    return;
  }
  closed = true;
  stub.reset();
  channel.reset();
  cq.Shutdown();
  if (poller.joinable()) {
    poller.join();
  }
}

Client::Client(std::string address, std::chrono::milliseconds timeout, bool failOpen,
               log::Logger& logger, std::unique_ptr<Impl> impl)
    : address_(std::move(address)),
      timeout_(timeout),
      failOpen_(failOpen),
      logger_(logger),
      impl_(std::move(impl)) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(std::string address, std::chrono::milliseconds timeout,
                                            bool failOpen, log::Logger& logger) {
  if (address.empty()) {
    return Error("pii: dial : missing address");
  }
  auto impl = std::make_unique<Impl>();
  impl->channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!impl->channel) {
    return Error("pii: dial " + address + ": channel not created");
  }
  impl->stub = v1::PiiService::NewStub(impl->channel);
  impl->poller = std::thread([p = impl.get()] { p->Poll(); });
  if (timeout <= std::chrono::milliseconds::zero()) {
    timeout = kDefaultTimeout;
  }
  return std::shared_ptr<Client>(
      new Client(std::move(address), timeout, failOpen, logger, std::move(impl)));
}

Error Client::Close() {
  impl_->Shutdown();
  return Error();
}

Task<Result<DetectResult>> Client::Detect(Context& ctx, std::string_view text,
                                          std::string_view tenantID, std::string_view requestID,
                                          bool enableNER, bool zeroRetention) {
  auto call = std::make_shared<Call>();
  call->request.set_text(text.data(), text.size());
  call->request.set_tenant_id(tenantID.data(), tenantID.size());
  call->request.set_request_id(requestID.data(), requestID.size());
  v1::PiiOptions* options = call->request.mutable_options();
  options->set_enable_ner(enableNER);
  options->set_confidence_threshold(kConfidenceThreshold);
  options->set_zero_retention(zeroRetention);

  // The earlier of our own deadline and the request's.
  const auto now = std::chrono::steady_clock::now();
  auto deadline = now + timeout_;
  if (auto own = ctx.deadline(); own && *own < deadline) {
    deadline = *own;
  }
  call->rpc.set_deadline(std::chrono::system_clock::now() + (deadline - now));

  grpc::Status status;
  if (ctx.Done()) {
    status = grpc::Status(grpc::StatusCode::CANCELLED, ctx.Err());
  } else if (!impl_->stub) {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "client is closed");
  } else {
    // A client that goes away cancels the call; the hook runs on this task's
    // executor, and TryCancel after completion does nothing.
    uint64_t hook = ctx.OnCancel([call] { call->rpc.TryCancel(); });
    status = co_await run(*impl_->stub, impl_->cq, call);
    ctx.RemoveOnCancel(hook);
  }

  if (!status.ok()) {
    std::string cause = StatusText(status.error_code(), status.error_message());
    if (failOpen_) {
      logger_.Warn("pii service unavailable — fail open, returning original text",
                   {log::String("tenant_id", tenantID), log::String("request_id", requestID),
                    log::String("error", cause)});
      DetectResult open;
      open.AnonymizedText.assign(text);
      co_return open;
    }
    co_return Error::Wrap("pii: detect RPC: ", Error(std::move(cause)));
  }

  DetectResult out;
  v1::PiiResponse& resp = call->response;
  out.AnonymizedText = std::move(*resp.mutable_anonymized_text());
  out.ProcessingTimeMs = resp.processing_time_ms();
  out.Entities.reserve(static_cast<size_t>(resp.entities_size()));
  for (v1::PiiEntity& e : *resp.mutable_entities()) {
    Entity& x = out.Entities.emplace_back();
    x.EntityType = std::move(*e.mutable_entity_type());
    x.OriginalValue = std::move(*e.mutable_original_value());
    x.Pseudonym = std::move(*e.mutable_pseudonym());
    x.Start = e.start();
    x.End = e.end();
    x.Confidence = e.confidence();
    x.DetectionLayer = std::move(*e.mutable_detection_layer());
  }
  co_return out;
}

}  // namespace ostrane::pii
