#pragma once
// Change announcements through PostgreSQL NOTIFY on the shared database,
// received with LISTEN on a dedicated connection of each replica.
//
// Channel "ostrane_changes"; the payload is one JSON object:
//   {"kind":"rate_limit","tenant_id":"...","origin":"..."}
//   {"kind":"routing_policies","tenant_id":"...","origin":"..."}
// `origin` names the announcing replica, which ignores its own messages
// (it applied the change before announcing it). Unknown kinds are ignored.
//
// Thread-safety: Publish from any coroutine; handlers run on the
// listener's thread.

#include <memory>
#include <string>

#include "internal/cluster/notifier.h"

namespace ostrane::platform::log {
class Logger;
}
namespace ostrane::platform::pg {
class Listener;
class Pool;
}  // namespace ostrane::platform::pg

namespace ostrane::cluster {

inline constexpr const char* kChannel = "ostrane_changes";

class PgChangeNotifier : public ChangeNotifier {
 public:
  // `url` is the database the pool is on; `logger` must outlive this.
  // Listening starts with Start. Tests pass a channel of their own.
  PgChangeNotifier(std::string url, std::shared_ptr<platform::pg::Pool> pool,
                   ChangeHandlers handlers, platform::log::Logger& logger,
                   std::string channel = kChannel);
  ~PgChangeNotifier() override;  // stops listening

  void Start();
  platform::http::Task<void> Publish(Change change) override;

  const std::string& origin() const { return origin_; }

 private:
  platform::http::Task<void> OnNotify(std::string channel, std::string payload);
  void LogPublishFailure(const Error& err);

  std::shared_ptr<platform::pg::Pool> pool_;
  ChangeHandlers handlers_;
  platform::log::Logger& logger_;
  const std::string channel_;
  const std::string origin_;
  std::unique_ptr<platform::pg::Listener> listener_;
};

// The payload announcing `change` from `origin`.
std::string EncodeChange(const Change& change, std::string_view origin);

}  // namespace ostrane::cluster
