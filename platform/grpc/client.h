#pragma once
// A gRPC unary client over Asio and nghttp2, for coroutines: HTTP/2 without
// TLS, spoken with prior knowledge (h2c), one connection per I/O context
// (opened on first use from that context), calls multiplexed on it as
// streams. A call runs entirely on the calling I/O thread: no thread of its
// own, no hand-off. Messages travel as serialized bytes, uncompressed; the
// caller owns the codec.
//
// A lost connection (refused, reset, closed, GOAWAY) fails the calls it
// carries with Unavailable; the next call opens a new one. After a failed
// connection attempt, calls fail at once, without waiting for their deadline,
// until a back-off delay has passed. Asio, socket and nghttp2 types stay in
// client.cc.
//
// Thread-safety: Call may be used from coroutines on any number of I/O
// contexts at once, provided each context is run by a single thread (as the
// HTTP server's are). A connection belongs to its context (an Asio service
// of it), is only touched on it and goes with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"
#include "platform/grpc/status.h"

namespace ostrane::platform::grpc {

struct ChannelOptions {
  // Largest message sent or accepted (gRPC's default).
  size_t max_message_size = 4 << 20;
  // Opening the TCP connection must end within this.
  std::chrono::milliseconds connect_timeout{2000};
  // After a failed connection attempt calls fail at once for this long,
  // doubling on each further failure up to backoff_max; a connection that
  // opens resets it.
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{2000};
};

struct CallOptions {
  // The call fails with DeadlineExceeded at this instant; the server is told
  // the time left (grpc-timeout) and the stream is reset when it passes.
  std::chrono::steady_clock::time_point deadline;
  // Cancelling it ends the call with Canceled "context canceled" and resets
  // the stream. Must outlive the call.
  Context* context = nullptr;
  // For up to this long after the call starts, the calling thread keeps
  // polling its I/O context while the answer is awaited, instead of
  // sleeping in the kernel: a peer that answers within microseconds (a
  // service on loopback) is then heard without the cost of waking a sleeping
  // CPU, which on a virtual machine can exceed the call itself. Other work
  // on the context runs meanwhile; the thread yields its CPU between polls.
  // Zero sleeps at once. Needs the context to be an io_context run by one
  // thread.
  std::chrono::microseconds busy_poll{0};
};

struct Reply {
  Status status;
  std::string message;  // the response message's bytes when status is OK
};

class Connection;

class Channel {
 public:
  // `target` is host:port (IPv6 literals in brackets), optionally prefixed
  // "dns:///". Nothing is dialled here.
  static Result<std::shared_ptr<Channel>> Create(std::string_view target,
                                                 ChannelOptions options = {});
  // REQUIRES: the I/O contexts the channel was used on still exist.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One unary call of `method` ("/package.Service/Method") with the
  // serialized `request`, on the calling context's connection.
  Task<Reply> Call(std::string_view method, std::string request, CallOptions options);

  // Refuses new calls (Canceled); a connection closes on its next use.
  // Calls in flight finish.
  void Close();

  const std::string& target() const;

  struct Shared;

 private:
  explicit Channel(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrane::platform::grpc
