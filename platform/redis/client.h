#pragma once
// A Redis client over Asio for coroutines: RESP2, one connection per I/O
// context (created on first use from that context), commands pipelined on
// it, replies matched in order. A command waits at most `timeout` for its
// reply; a lost connection fails what is in flight and is re-opened with
// exponential back-off, during which commands fail at once instead of
// waiting. Asio and socket types stay in client.cc.
//
// Thread-safety: Exec may be called from coroutines on any number of I/O
// contexts at once, provided each context is run by a single thread (as the
// HTTP server's are). A connection is only touched on its own context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/redis/resp.h"

namespace ostrane::platform::redis {

// Where to connect, from redis://[user:password@]host[:port][/db][?timeout_ms=N].
struct Endpoint {
  std::string host;
  uint16_t port = 6379;
  std::string user;
  std::string password;
  int64_t db = 0;
  // Reply time-out from the URL; replaces ClientOptions::timeout when set.
  std::optional<std::chrono::milliseconds> timeout;
};
Result<Endpoint> ParseURL(std::string_view url);
// The URL with any password replaced by "xxxxx" (for logs).
std::string MaskPassword(std::string_view url);

struct ClientOptions {
  // Longest wait for a reply; past it the command fails with a time-out
  // (its late reply is discarded).
  std::chrono::milliseconds timeout{5};
  // Connecting and the hand-shake (AUTH, SELECT, on_connect) must end
  // within this.
  std::chrono::milliseconds connect_timeout{1000};
  // Re-connection delays: doubling from min to max after each failure,
  // reset by a successful hand-shake. Once any connection of the client has
  // been re-opened, the others retry on their next command without waiting
  // out their delay.
  std::chrono::milliseconds backoff_min{25};
  std::chrono::milliseconds backoff_max{1000};
  // A connection whose oldest command has had no reply for this long is
  // considered dead and re-opened.
  std::chrono::milliseconds stall_timeout{1000};
  // RESP-encoded commands sent first on every new connection (e.g. SCRIPT
  // LOAD); an error reply to any of them fails the connection.
  std::string on_connect;
  size_t on_connect_count = 0;
};

class Connection;

// The error of a command whose time-out passed while its connection was
// still being opened: not an outage yet (that is decided by the connection
// attempt itself).
extern const Error ErrConnecting;

class Client {
 public:
  static Result<std::shared_ptr<Client>> Create(std::string_view url, ClientOptions options = {});
  // Connections with work in flight stay with their I/O context (their
  // pending reads keep it busy) until it stops or is destroyed. REQUIRES:
  // the I/O contexts the client was used on still exist (running or not).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `count` RESP-encoded commands (see AppendCommand) in one write on
  // the calling context's connection and returns the reply to the last one.
  // A Redis error reply is a Reply of type kError, not an Error. Errors:
  // "redis: unavailable" (connection down, in back-off), "redis: timeout",
  // or the I/O failure that lost the connection.
  Task<Result<Reply>> Exec(std::string commands, size_t count = 1);

  const Endpoint& endpoint() const;

 private:
  friend class Connection;
  struct Shared;
  Client(std::shared_ptr<Shared> shared);
  Connection& ConnectionFor(const boost::asio::any_io_executor& ex);

  std::shared_ptr<Shared> shared_;
  const uint64_t id_;
  std::mutex mu_;
  std::unordered_map<const void*, std::shared_ptr<Connection>> conns_;
};

}  // namespace ostrane::platform::redis
