/*
 * Announces changes to other replicas with pg_notify and dispatches the announcements it receives
 * to the handlers. Publish encodes a change together with this instance's random origin and sends
 * it through the pool; the listener passes incoming payloads to OnNotify, which decodes them,
 * drops its own by origin and calls the handler for the kind. The listener's other callback runs
 * the resync handler.
 */
#include "internal/cluster/pg_notifier.h"

#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/pg/listener.h"
#include "platform/pg/pg.h"

namespace ostrane::cluster {

namespace http = platform::http;
namespace log = platform::log;
namespace pg = platform::pg;

namespace {

// Random, so that restarts of one replica never look like another.
std::string NewOrigin() {
  // Eight random bytes become 16 hex digits, high half first: 0xaf gives "af".
  unsigned char raw[8];
  RAND_bytes(raw, sizeof(raw));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

struct Decoded {
  std::string kind;
  std::string tenant_id;
  std::string origin;
};

// Only a payload that is not a JSON object is rejected. A key that is missing or not a string
// becomes an empty string, so a message carrying just a kind still decodes.
std::optional<Decoded> Decode(std::string_view payload) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  const auto& o = v.as_object();
  auto str = [&](const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
  };
  return Decoded{str("kind"), str("tenant_id"), str("origin")};
}

}  // namespace

std::string EncodeChange(const Change& change, std::string_view origin) {
  platform::json::Writer w;
  w.BeginObject();
  if (change.kind == Change::Kind::kRateLimit) {
    w.Field("kind", "rate_limit").Field("tenant_id", change.tenant_id);
  } else {
    w.Field("kind", "routing_policies").Field("tenant_id", change.tenant_id);
  }
  w.Field("origin", origin).EndObject();
  std::string out = w.str();
  // Trailing newlines from the writer are dropped, so the payload is the bare object.
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

PgChangeNotifier::PgChangeNotifier(std::string url, std::shared_ptr<pg::Pool> pool,
                                   ChangeHandlers handlers, log::Logger& logger,
                                   std::string channel)
    : pool_(std::move(pool)),
      handlers_(std::move(handlers)),
      logger_(logger),
      channel_(std::move(channel)),
      origin_(NewOrigin()) {
  // Created last, since its callbacks capture this and use the members set above.
  listener_ = std::make_unique<pg::Listener>(
      std::move(url), std::vector<std::string>{channel_},
      [this](std::string channel, std::string payload) {
        return OnNotify(std::move(channel), std::move(payload));
      },
      [this]() -> http::Task<void> {
        if (handlers_.resync) {
          co_await handlers_.resync();
        }
      },
      logger_);
}

// Listening ends before any member the callbacks use is destroyed.
PgChangeNotifier::~PgChangeNotifier() { listener_->Stop(); }

void PgChangeNotifier::Start() { listener_->Start(); }

void PgChangeNotifier::LogPublishFailure(const Error& err) {
  logger_.Warn("change notification failed", {log::Err(err)});
}

http::Task<void> PgChangeNotifier::Publish(Change change) {
  std::vector<pg::Param> params{pg::Text(channel_), pg::Text(EncodeChange(change, origin_))};
  // The NOTIFY statement takes no bound parameters; the function does, so channel and payload need
  // no quoting.
  auto r = co_await pool_->Query("SELECT pg_notify($1, $2)", std::move(params));
  if (!r.ok()) {
    LogPublishFailure(r.error());
  }
}

http::Task<void> PgChangeNotifier::OnNotify(std::string channel, std::string payload) {
  if (channel != channel_) {
    co_return;
  }
  auto d = Decode(payload);
  if (!d) {
    co_return;
  }
  // Handled before the origin check: these messages come from the database, and a replica must act
  // on those caused by its own writes too.
  if (d->kind == "feature_flags") {
    if (handlers_.flags) {
      handlers_.flags();
    }
    co_return;
  }
  // This replica applied the change before announcing it.
  if (d->origin == origin_) {
    co_return;
  }
  if (d->kind == "rate_limit" && !d->tenant_id.empty()) {
    // A handler may be left unset, and calling an empty std::function would throw.
    if (handlers_.rate_limit) {
      co_await handlers_.rate_limit(std::move(d->tenant_id));
    }
  } else if (d->kind == "routing_policies" && !d->tenant_id.empty()) {
    if (handlers_.routing_policies) {
      handlers_.routing_policies(std::move(d->tenant_id));
    }
  }
}

}  // namespace ostrane::cluster
