#pragma once
// The server's connections and the registry that owns them. Private to the
// server's sources.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace ostrane::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// "op: message" with the message's first letter in lower case.
std::string ErrorText(std::string_view op, const error_code& ec);
// Reports an exception that escaped a task on stderr.
void PrintException(std::string_view where, std::exception_ptr e);

struct Conn;

// Listener, I/O threads and the registry of live connections.
struct ServerState {
  ServerState(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        iocs(MakeContexts(opts.threads)),
        ioc(*iocs.front()),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand) {}
  ~ServerState();

  Error Listen();
  // Listens on every IPv6 and IPv4 address at once; false when that is not
  // possible here, with `failure` set when the reason is not a missing
  // IPv6 (e.g. the port is taken).
  bool ListenDualStack(boost::system::error_code& failure);
  Error Serve();
  Error Shutdown(Clock::time_point deadline);
  bool Register(Conn* c);
  void Unregister(Conn* c);
  void RunIo(asio::io_context& ctx);
  void StopAll();
  // The context that hosts the next accepted connection (round robin).
  asio::io_context& NextContext();

  // One single-threaded context per I/O thread: a connection, its handler
  // and its outbound calls stay on one thread, so no event wakes another.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int threads);

  ServerOptions opts;
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  asio::io_context& ioc;  // the first context: listener and control work
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t next_ctx = 0;  // accept loop only
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  uint16_t port = 0;

  enum class State { kNew, kListening, kServing, kStopped };
  mutable std::mutex mu;
  std::condition_variable drained;
  State state = State::kNew;
  bool shutting_down = false;
  bool stop_when_empty = false;
  bool listener_closed = false;
  Conn* conns = nullptr;  // intrusive list of live connections
  size_t conn_count = 0;
  std::vector<std::thread> threads;
  std::mutex serve_mu;  // held by the thread inside Serve
};

// One accepted connection. Everything below runs on the connection's strand;
// only the list links are touched under the server's mutex.
struct Conn : std::enable_shared_from_this<Conn> {
  // Where the connection stands. The open states come first; kClosing ends
  // the connection after the exchange in progress; the last two mean the
  // socket is closed, kTimedOut because a deadline passed.
  enum class State : uint8_t { kIdle, kReading, kHandling, kClosing, kClosed, kTimedOut };

  Conn(ServerState* s, tcp::socket sock)
      : server(s), socket(std::move(sock)), timer(socket.get_executor()) {}

  bool open() const { return state < State::kClosing; }
  bool closed() const { return state >= State::kClosed; }
  bool timed_out() const { return state == State::kTimedOut; }
  // Moves between the open states; a connection that is closing stays so.
  void Enter(State s) {
    if (open()) {
      state = s;
    }
  }

  void SetDeadline(Clock::time_point t);
  void OnTimer(const error_code& ec);
  void StartWatch();
  void OnWatch(unsigned gen, const error_code& ec);
  void StopWatch();
  // Waits until the socket is readable: through the watch still pending
  // from the last exchange when there is one, else with a new wait.
  Task<error_code> WaitReadable();
  void CloseSocket(State why = State::kClosed);
  // The client is gone (its socket closed, reset or failed a write): the
  // connection closes and the running handler's context is cancelled.
  void OnClientGone();
  void OnShutdown();
  void OnForceClose();
  bool UnreadInput();

  Task<void> Run();
  Task<void> LingerClose();
  Task<void> WriteSimple(int status);

  ServerState* server;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::string remote;

  State state = State::kIdle;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point timer_expiry = Clock::time_point::max();
  // Pending operations: the deadline timer and the disconnect watch.
  bool timer_armed = false;
  bool watching = false;
  unsigned watch_gen = 0;
  // The watch saw the next request arrive while a handler ran.
  bool input_ready = false;
  // The handler has returned: the watch no longer cancels it, it only
  // notes whether input arrived.
  bool handler_done = false;
  // The idle wait riding on the pending watch. (An optional: this Boost's
  // any_completion_handler move-assignment recurses.)
  std::optional<asio::any_completion_handler<void(error_code)>> idle_waiter;
  Request* active = nullptr;  // the request whose handler runs

  Conn* prev = nullptr;
  Conn* next = nullptr;
};

// Runs one connection to its end and unregisters it.
Task<void> RunConnection(std::shared_ptr<Conn> c);

}  // namespace ostrane::platform::http::detail
