#pragma once
// A dedicated PostgreSQL connection that LISTENs on channels and hands each
// notification to a coroutine, in arrival order. It runs on a thread and an
// I/O context of its own, waiting on the connection's socket, so it holds
// neither a server I/O thread nor a pool worker. A lost connection is
// re-opened with back-off (TCP keep-alives detect a silent peer); after
// every connection, the first included, `on_connected` runs so that the
// owner can catch up on what it may have missed; a reconnection is logged
// at info "notification listener reconnected" once it has. libpq headers stay in the
// .cc.
//
// Thread-safety: Start and Stop from one owning thread; the callbacks run
// on the listener's thread, one at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/task.h"

namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::platform::pg {

class Listener {
 public:
  using NotifyFn = std::function<Task<void>(std::string channel, std::string payload)>;
  using ConnectedFn = std::function<Task<void>()>;
  struct Options {
    std::chrono::milliseconds backoff_min{100};
    std::chrono::milliseconds backoff_max{5000};
  };

  // `logger` must outlive the listener. Nothing runs before Start.
  Listener(std::string url, std::vector<std::string> channels, NotifyFn on_notify,
           ConnectedFn on_connected, log::Logger& logger, Options options);
  Listener(std::string url, std::vector<std::string> channels, NotifyFn on_notify,
           ConnectedFn on_connected, log::Logger& logger)
      : Listener(std::move(url), std::move(channels), std::move(on_notify), std::move(on_connected),
                 logger, Options{}) {}
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Start();
  // Ends the connection and joins the thread. A callback in progress runs
  // to its end first (up to five seconds; past that it is abandoned where
  // it waits). The listener cannot be started again.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::pg
