/*
 * Carries one PII detection call over gRPC and folds its failures into a single status. New opens
 * the channel and fixes the settings. Detect then picks a deadline, encodes the request, awaits
 * the reply and decodes it. A context that is already done, a failed call and an undecodable reply
 * all end in the same branch, where failOpen_ alone decides between the original text and an
 * error.
 */
#include "internal/pii/client.h"

#include <utility>

#include "internal/pii/status.h"
#include "internal/pii/wire.h"
#include "platform/grpc/client.h"

namespace ostrane::pii {

namespace log = platform::log;
namespace grpc = platform::grpc;
using platform::http::Task;

constexpr std::string_view kDetectMethod = "/pii.v1.PiiService/Detect";

// The channel keeps one HTTP/2 connection per I/O thread; a call runs on the
// thread of the request that makes it, with no other thread involved.
struct Client::Impl {
  std::shared_ptr<grpc::Channel> channel;
};

namespace {
constexpr std::chrono::milliseconds kDefaultTimeout{100};
}  // namespace

Client::Client(std::string address, std::chrono::milliseconds timeout, bool failOpen,
               log::Logger& logger, std::unique_ptr<Impl> impl)
    : address_(std::move(address)),
      timeout_(timeout),
      failOpen_(failOpen),
      logger_(logger),
      impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(std::string address, std::chrono::milliseconds timeout,
                                            bool failOpen, log::Logger& logger) {
  auto channel = grpc::Channel::Create(address);
  if (!channel.ok()) {
    return Error::Wrap("pii: dial " + address + ": ", channel.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->channel = std::move(*channel);
  // Negative values also become 100 ms. This has to happen before construction, since timeout_ is
  // const.
  if (timeout <= std::chrono::milliseconds::zero()) {
    timeout = kDefaultTimeout;
  }
  return std::shared_ptr<Client>(
      new Client(std::move(address), timeout, failOpen, logger, std::move(impl)));
}

Error Client::Close() {
  impl_->channel->Close();
  return Error();
}

Task<Result<DetectResult>> Client::Detect(Context& ctx, std::string_view text,
                                          std::string_view tenantID, std::string_view requestID,
                                          bool enableNER, bool zeroRetention) {
  // The earlier of our own deadline and the request's.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  // With a 100 ms timeout, a request with 40 ms left gets 40 ms, and one with 500 ms left, or with
  // no deadline, gets 100 ms.
  if (auto own = ctx.deadline(); own && *own < deadline) {
    deadline = *own;
  }

  grpc::Reply reply;
  // Cancellation is tested first so that it is reported as Canceled; a context done for another
  // reason counts as past its deadline. Neither case sends anything, yet failing open still
  // applies.
  if (ctx.cancelled()) {
    reply.status = {grpc::Code::kCanceled, "context canceled"};
  } else if (ctx.Done()) {
    reply.status = {grpc::Code::kDeadlineExceeded, "context deadline exceeded"};
  } else {
    wire::Request request;
    request.text = text;
    request.tenant_id = tenantID;
    request.request_id = requestID;
    request.enable_ner = enableNER;
    request.confidence_threshold = kConfidenceThreshold;
    request.zero_retention = zeroRetention;
    std::string body;
    body.reserve(text.size() + tenantID.size() + requestID.size() + 32);
    wire::AppendRequest(body, request);
    // The views passed to Detect must outlive this suspension: the failure branch reads text and
    // both IDs again.
    reply = co_await impl_->channel->Call(kDetectMethod, std::move(body),
                                          grpc::CallOptions{deadline, &ctx, busyPoll_});
  }

  DetectResult out;
  if (reply.status.ok()) {
    if (Error e = wire::ParseResponse(reply.message, out); !e.ok()) {
      reply.status = {grpc::Code::kInternal,
                      "grpc: failed to unmarshal the received message: " + e.message()};
    }
  }
  if (!reply.status.ok()) {
    std::string cause = StatusText(static_cast<int>(reply.status.code), reply.status.message);
    if (failOpen_) {
      logger_.Warn("pii service unavailable — fail open, returning original text",
                   {log::String("tenant_id", tenantID), log::String("request_id", requestID),
                    log::String("error", cause)});
      // A fresh result, because a failed parse may have left out partly filled.
      DetectResult open;
      open.AnonymizedText.assign(text);
      co_return open;
    }
    co_return Error::Wrap("pii: detect RPC: ", Error(std::move(cause)));
  }

  co_return out;
}

}  // namespace ostrane::pii
