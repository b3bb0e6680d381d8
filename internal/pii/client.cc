#include "internal/pii/client.h"

#include <utility>

#include "gen/pii/v1/pii.pb.h"
#include "internal/pii/status.h"
#include "platform/grpc/client.h"

namespace ostrane::pii {

namespace v1 = ::pii::v1;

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

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(std::string address, std::chrono::milliseconds timeout,
                                            bool failOpen, log::Logger& logger) {
  auto channel = grpc::Channel::Create(address);
  if (!channel.ok()) {
    return Error::Wrap("pii: dial " + address + ": ", channel.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->channel = std::move(*channel);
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
  if (auto own = ctx.deadline(); own && *own < deadline) {
    deadline = *own;
  }

  grpc::Reply reply;
  if (ctx.cancelled()) {
    reply.status = {grpc::Code::kCanceled, "context canceled"};
  } else if (ctx.Done()) {
    reply.status = {grpc::Code::kDeadlineExceeded, "context deadline exceeded"};
  } else {
    v1::PiiRequest request;
    request.set_text(text.data(), text.size());
    request.set_tenant_id(tenantID.data(), tenantID.size());
    request.set_request_id(requestID.data(), requestID.size());
    v1::PiiOptions* options = request.mutable_options();
    options->set_enable_ner(enableNER);
    options->set_confidence_threshold(kConfidenceThreshold);
    options->set_zero_retention(zeroRetention);
    std::string wire;
    request.SerializeToString(&wire);
    reply = co_await impl_->channel->Call(kDetectMethod, std::move(wire),
                                          grpc::CallOptions{deadline, &ctx});
  }

  v1::PiiResponse resp;
  if (reply.status.ok() &&
      !resp.ParseFromArray(reply.message.data(), static_cast<int>(reply.message.size()))) {
    reply.status = {grpc::Code::kInternal, "grpc: failed to unmarshal the received message"};
  }
  if (!reply.status.ok()) {
    std::string cause = StatusText(static_cast<int>(reply.status.code), reply.status.message);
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
