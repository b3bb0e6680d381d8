/*
 * Runs the server's life cycle: it opens the listening socket, accepts connections, spreads them
 * over several I/O contexts and shuts everything down. Listen must succeed before Serve, which
 * blocks its caller until the contexts stop; Shutdown is meant to be called from another thread
 * meanwhile. The accept loop gives each new socket the next context in turn and registers the
 * connection in a linked list. That list, its count and the state are guarded by mu, while the
 * running acceptor is touched on its strand. Shutdown waits for the list to empty, and past its
 * deadline forces the remaining connections closed.
 */
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/http/conn.h"
#include "platform/http/framing.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace ostrane::platform::http {
namespace detail {

namespace {

// Makes awaited operations return their error code as a value instead of throwing, which the
// accept loop needs to tell a closed listener from a passing failure.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  std::string out;
  asio::ip::address addr = ep.address();
  // An IPv4 client of the dual-stack listener arrives as ::ffff:a.b.c.d.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    out.push_back('[');
    out.append(addr.to_string());
    out.push_back(']');
  } else {
    out.append(addr.to_string());
  }
  out.push_back(':');
  AppendNumber(&out, ep.port());
  return out;
}

Task<void> AcceptLoop(ServerState* s) {
  // Doubles over consecutive failures, 5, 10, 20 and so on to 640 and then 1000 ms, where it
  // stays; a successful accept sets it back to zero.
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(s->accept_strand);
  for (;;) {
    // The socket is bound to the context that will serve it, although the accept itself belongs to
    // the acceptor's strand.
    tcp::socket sock(s->NextContext());
    auto [ec] = co_await s->acceptor.async_accept(sock, kTok);
    if (ec) {
      if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) {
        co_return;
      }
      // Out of descriptors and the like: back off and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                   static_cast<long long>(backoff.count()));
      pause.expires_after(backoff);
      co_await pause.async_wait(kTok);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // A peer may be gone already; the error-code overload then yields a default endpoint instead
    // of throwing out of the accept loop.
    auto ep = sock.remote_endpoint(ignored);
    auto conn = std::make_shared<Conn>(s, std::move(sock));
    conn->remote = FormatEndpoint(ep);
    if (!s->Register(conn.get())) {
      continue;  // shutting down: the socket closes with `conn`
    }
    // The executor is fetched first because the next call moves from conn, and the order in which
    // arguments are evaluated is unspecified. The coroutine then owns the connection, since the
    // server's list holds a bare pointer.
    auto ex = conn->socket.get_executor();
    asio::co_spawn(ex, RunConnection(std::move(conn)), [](std::exception_ptr e) {
      if (e) {
        PrintException("connection task failed", e);
      }
    });
  }
}

// Lifts the soft descriptor limit to the hard one, as every open connection takes a descriptor. It
// is best effort: on failure the old limit stays.
void RaiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// Zero or a negative count means one context per hardware thread, and at least one because
// hardware_concurrency may report 0. The hint of 1 tells Asio that a single thread will run each
// context.
std::vector<std::unique_ptr<asio::io_context>> ServerState::MakeContexts(int threads) {
  size_t n = threads > 0 ? static_cast<size_t>(threads)
                         : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::make_unique<asio::io_context>(1));
  }
  return out;
}

// Round robin: three contexts are handed out as 0, 1, 2, 0. There must be at least one, and no
// lock is taken, so calls must not overlap.
asio::io_context& ServerState::NextContext() {
  asio::io_context& ctx = *iocs[next_ctx];
  next_ctx = (next_ctx + 1) % iocs.size();
  return ctx;
}

void ServerState::StopAll() {
  for (auto& c : iocs) {
    c->stop();
  }
}

// Contexts are stopped before the joins, which could otherwise wait forever. A std::thread
// destroyed while still joinable would terminate the process.
ServerState::~ServerState() {
  StopAll();
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

// Has three outcomes: true when listening, false with failure clear when the caller should try
// IPv4, and false with failure set when it should give up. Expects mu to be held, as it writes
// port and state.
bool ServerState::ListenDualStack(error_code& failure) {
  failure.clear();
  error_code ec;
  const tcp::endpoint ep(asio::ip::address_v6::any(), opts.port);
  acceptor.open(ep.protocol(), ec);
  if (ec) {
    return false;  // no IPv6 here: IPv4 alone
  }
  error_code ignored;
  // Must come before bind; it lets the IPv6 socket take IPv4 clients too.
  acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
    acceptor.bind(ep, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // Closing lets Listen open the same acceptor again for IPv4, and the separate error code
    // preserves the one examined below.
    acceptor.close(ignored);
    // IPv6 switched off on this host (or no dual stack): IPv4 alone. Any
    // other failure, a port in use above all, is the listener's.
    const bool no_ipv6 =
        ec.value() == EADDRNOTAVAIL || ec == asio::error::address_family_not_supported ||
        ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported;
    if (!no_ipv6) {
      failure = ec;
    }
    return false;
  }
  port = acceptor.local_endpoint(ignored).port();
  state = State::kListening;
  return true;
}

// A failed attempt leaves the state at kNew, so Listen may be tried again; after a success it is
// refused.
Error ServerState::Listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (state != State::kNew) {
    return Error("http: Listen called twice");
  }
  RaiseFdLimit();
  std::string where = "listen tcp " + opts.host + ":" + std::to_string(opts.port);
  error_code ec;
  asio::ip::address addr;
  if (opts.host.empty()) {
    // Every interface, IPv6 and IPv4 on one socket where the host has IPv6.
    if (ListenDualStack(ec)) {
      return Error();
    }
    if (ec) {
      return Error(ErrorText(where + ": bind", ec));
    }
    addr = asio::ip::address_v4::any();
  } else {
    addr = asio::ip::make_address(opts.host, ec);
    if (ec) {
      // Not a literal address, so it is looked up as a name, blocking with mu held. Just the first
      // result is used.
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(opts.host, "", ec);
      if (ec || results.empty()) {
        return Error(where + ": " +
                     (ec ? ErrorText("lookup", ec) : std::string("lookup: no such host")));
      }
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, opts.port);
  acceptor.open(ep.protocol(), ec);
  if (ec) {
    return Error(ErrorText(where + ": socket", ec));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    // Close with its own error code: the bind failure is the one to report.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(ErrorText(where + ": bind", ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(ErrorText(where + ": listen", ec));
  }
  // Read back from the socket because a configured port of 0 lets the system choose one.
  port = acceptor.local_endpoint(ec).port();
  state = State::kListening;
  return Error();
}

// An exception from a handler escapes run(); it is logged and the loop enters run() again, which
// Asio permits without a restart. A normal return means the context was stopped or ran out of
// work.
void ServerState::RunIo(asio::io_context& ctx) {
  // This thread's log lines leave together once the loop gets to them.
  log::GatherStdoutLines(
      [&ctx](std::function<void()> flush) { asio::post(ctx, std::move(flush)); });
  for (;;) {
    try {
      ctx.run();
      log::FlushGatheredLines();
      return;
    } catch (...) {
      PrintException("I/O thread", std::current_exception());
    }
  }
}

Error ServerState::Serve() {
  // Held for the whole call, so a second concurrent Serve waits here and then finds the server
  // stopped.
  std::lock_guard<std::mutex> serving(serve_mu);
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (state == State::kNew) {
      return Error("http: Serve called before Listen");
    }
    if (state != State::kListening || shutting_down) {
      return Error();  // already stopped (or stopping)
    }
    state = State::kServing;
    n = iocs.size();
    // Contexts without a listener would return from run() at once.
    for (auto& c : iocs) {
      guards.emplace_back(c->get_executor());
    }
    asio::co_spawn(accept_strand, AcceptLoop(this), [](std::exception_ptr e) {
      if (e) {
        PrintException("accept loop failed", e);
      }
    });
    // Starts at 1 because the calling thread does its share by running ioc below.
    for (size_t i = 1; i < n; ++i) {
      threads.emplace_back([this, i] { RunIo(*iocs[i]); });
    }
  }
  RunIo(ioc);
  // Joined without mu, since handlers still finishing on those threads may need it in Unregister.
  for (auto& t : threads) {
    t.join();
  }
  std::lock_guard<std::mutex> lock(mu);
  threads.clear();
  state = State::kStopped;
  return Error();
}

// Checks the flag and links under one lock, so a connection is either in the list when Shutdown
// walks it or is refused here.
bool ServerState::Register(Conn* c) {
  std::lock_guard<std::mutex> lock(mu);
  if (shutting_down) {
    return false;
  }
  c->next = conns;
  if (conns != nullptr) {
    conns->prev = c;
  }
  conns = c;
  ++conn_count;
  return true;
}

void ServerState::Unregister(Conn* c) {
  std::lock_guard<std::mutex> lock(mu);
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else if (conns == c) {
    conns = c->next;
  }
  if (c->next != nullptr) {
    c->next->prev = c->prev;
  }
  c->prev = c->next = nullptr;
  --conn_count;
  // The last connection to leave wakes Shutdown, or stops the contexts itself if the deadline has
  // already passed.
  if (conn_count == 0 && shutting_down) {
    drained.notify_all();
    if (stop_when_empty) {
      StopAll();
    }
  }
}

Error ServerState::Shutdown(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu);
  if (state == State::kNew || state == State::kListening) {
    // Never served: nothing runs, close the listener here.
    shutting_down = true;
    state = State::kStopped;
    error_code ec;
    acceptor.close(ec);
    return Error();
  }
  if (!shutting_down) {
    shutting_down = true;
    // Posted to the strand because the accept loop may have an operation pending on the acceptor.
    // Closing aborts that operation, which ends the loop.
    asio::post(accept_strand, [this] {
      error_code ec;
      acceptor.close(ec);
      std::lock_guard<std::mutex> inner(mu);
      listener_closed = true;
      drained.notify_all();
    });
    for (Conn* c = conns; c != nullptr; c = c->next) {
      // Runs on the connection's own executor, and the captured shared pointer keeps it alive
      // until then.
      asio::post(c->socket.get_executor(), [sp = c->shared_from_this()] { sp->OnShutdown(); });
    }
  }
  // The wait releases mu, so connections can unregister and the posted close can finish.
  if (drained.wait_until(lock, deadline, [this] { return conn_count == 0 && listener_closed; })) {
    StopAll();
    return Error();
  }
  // Out of time: cut the remaining requests off; Serve returns once their
  // handlers have unwound.
  stop_when_empty = true;
  // With no connection left, no Unregister call would come to stop the contexts.
  if (conn_count == 0) {
    StopAll();
  }
  for (Conn* c = conns; c != nullptr; c = c->next) {
    asio::post(c->socket.get_executor(), [sp = c->shared_from_this()] { sp->OnForceClose(); });
  }
  return Error("context deadline exceeded");
}

}  // namespace detail

struct Server::Impl : detail::ServerState {
  using ServerState::ServerState;
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. Destruction joins any
// I/O threads still running.
Server::~Server() = default;

Error Server::Listen() { return impl_->Listen(); }

uint16_t Server::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

Error Server::Serve() { return impl_->Serve(); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

size_t Server::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conn_count;
}

}  // namespace ostrane::platform::http
