// Connections, the idle pool, dialing (TCP + TLS) and the exchange guard.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/base/error_text.h"
#include "platform/httpclient/internal.h"

namespace ostrane::platform::httpclient {

std::shared_ptr<Transport> Transport::Create(TransportOptions options) {
  return std::make_shared<detail::TransportImpl>(std::move(options));
}

namespace detail {

// ---- Conn ----

Conn::Conn(tcp::socket socket, std::string key, const void* io_ctx)
    : socket_(std::move(socket)), key_(std::move(key)), io_ctx_(io_ctx) {
  // Beast reads at most the buffer's spare capacity (512 bytes at first):
  // room for a typical answer makes it one read instead of several.
  buf.reserve(16 * 1024);
}

// Moves the TCP socket into the TLS stream, so StartRead and StartWrite go through tls_ from now
// on. No handshake happens here; the caller runs it before any data is exchanged.
void Conn::UpgradeTLS(ssl::context& ctx) { tls_.emplace(std::move(socket_), ctx); }

void Conn::StartRead(asio::mutable_buffer b, IoHandler h) {
  if (tls_) {
    tls_->async_read_some(b, std::move(h));
  } else {
    socket_.async_read_some(b, std::move(h));
  }
}

void Conn::StartWrite(asio::const_buffer b, IoHandler h) {
  if (tls_) {
    tls_->async_write_some(b, std::move(h));
  } else {
    socket_.async_write_some(b, std::move(h));
  }
}

// Called by Guard::Fire while another coroutine may be waiting on this socket. The descriptor
// stays open: the pending operation ends with an error in its own coroutine, and the owner of the
// Conn destroys it.
void Conn::Abort() {
  ErrorCode ignored;
  tcp::socket& s = socket();
  if (!s.is_open()) {
    return;
  }
  // cancel() ends what is pending; shutdown() makes any read or write that a
  // composed operation starts next fail at once.
  s.cancel(ignored);
  s.shutdown(tcp::socket::shutdown_both, ignored);
}

// Tells whether an idle connection may carry another request. Between exchanges nothing should
// arrive, so leftover bytes in buf or in the TLS layer rule it out. True is only a snapshot: the
// peer can still close right after.
bool Conn::LooksAlive() {
  tcp::socket& s = socket();
  if (!s.is_open() || buf.size() > 0) {
    return false;
  }
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) {
    return false;
  }
  char byte;
  // Peeks without blocking or consuming. 0 means the peer closed, 1 means unexpected data, and -1
  // with EAGAIN means open and quiet, the one outcome that counts as alive.
  ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// ---- Guard ----

Guard::Guard(const asio::any_io_executor& ex, Context* ctx) : timer_(ex), ctx_(ctx) {}

// Detach's timer cancel cannot fail on a live timer of this reactor.
Guard::~Guard() { Detach(); }  // NOLINT(bugprone-exception-escape)

// Returns false with fired_ already set when the context has ended, and then registers nothing.
// The callback holds a weak pointer so that the context does not keep the guard alive;
// weak_from_this() needs the guard to be owned by a shared_ptr.
bool Guard::Attach() {
  if (ctx_->Done()) {
    fired_ = ctx_->cancelled() ? Limit::kCanceled : Limit::kCtxDeadline;
    return false;
  }
  std::weak_ptr<Guard> weak = weak_from_this();
  cancel_handle_ = ctx_->OnCancel([weak] {
    if (auto self = weak.lock()) {
      self->Fire(Limit::kCanceled);
    }
  });
  attached_ = true;
  return true;
}

// Can be called repeatedly, and the destructor does so too. fired_ is kept, so the reason can
// still be read afterwards. Clearing armed_ also silences a timer completion that was already
// queued when cancel() ran.
void Guard::Detach() {
  if (attached_) {
    ctx_->RemoveOnCancel(cancel_handle_);
    attached_ = false;
  }
  if (armed_) {
    timer_.cancel();
    armed_ = false;
  }
  has_target_ = false;
  conn_ = nullptr;
  resolver_ = nullptr;
}

// Sets the limit for the next phase: the earliest of the phase deadline, the overall deadline and
// the context's. With a phase limit 10 s away and an overall one 3 s away, the target is 3 s and
// the reason kOverall. False means a limit has fired, so fired_ is set and the caller must stop.
bool Guard::Arm(std::optional<Clock::time_point> phase_deadline, Limit why) {
  if (fired_ != Limit::kNone) {
    return false;
  }
  std::optional<Clock::time_point> at;
  Limit reason = Limit::kNone;
  auto consider = [&](std::optional<Clock::time_point> t, Limit r) {
    if (t && (!at || *t < *at)) {
      at = t;
      reason = r;
    }
  };
  consider(phase_deadline, why);
  consider(overall_, Limit::kOverall);
  consider(ctx_->deadline(), Limit::kCtxDeadline);
  if (!at) {
    // With no limit left, a pending timer is not cancelled; OnTimer sees has_target_ false and
    // does nothing.
    has_target_ = false;
    return true;
  }
  if (*at <= Clock::now()) {
    Fire(reason);
    return false;
  }
  has_target_ = true;
  target_ = *at;
  target_for_ = reason;
  // A pending wait that ends no later than the new limit re-arms itself.
  if (!armed_ || armed_at_ > *at) {
    Wait(*at);
  }
  return true;
}

// Moving the expiry cancels the earlier wait, but a completion already queued still arrives
// without an error. The generation number lets the handler recognise and drop it.
void Guard::Wait(Clock::time_point at) {
  armed_ = true;
  armed_at_ = at;
  uint64_t generation = ++generation_;
  timer_.expires_at(at);
  std::weak_ptr<Guard> weak = weak_from_this();
  timer_.async_wait([weak, generation](const ErrorCode& ec) {
    if (ec) {
      return;
    }
    auto self = weak.lock();
    if (self && self->generation_ == generation && self->armed_) {
      self->OnTimer();
    }
  });
}

void Guard::OnTimer() {
  armed_ = false;
  if (!has_target_ || fired_ != Limit::kNone) {
    return;
  }
  if (Clock::now() >= target_) {
    Fire(target_for_);
  } else {
    // The timer was set for an earlier limit than the current one. For example, a wait set for 5 s
    // stays in place when the target moves to 30 s; it wakes at 5 s and waits again for the rest.
    Wait(target_);
  }
}

// The first reason sticks, so later calls cannot change the error text, but they still cancel
// whatever is registered now. Nothing is resumed directly: the cancelled operation completes with
// an error and its coroutine then checks fired().
void Guard::Fire(Limit why) {
  if (fired_ == Limit::kNone) {
    fired_ = why;
  }
  if (resolver_ != nullptr) {
    resolver_->cancel();
  }
  if (conn_ != nullptr) {
    conn_->Abort();
  }
}

std::string Guard::LimitText(std::string_view host_port) const {
  switch (fired_) {
    case Limit::kConnect:
      return "dial tcp " + std::string(host_port) + ": i/o timeout";
    case Limit::kTLS:
      return "net/http: TLS handshake timeout";
    case Limit::kHeader:
      return "net/http: timeout awaiting response headers";
    case Limit::kOverall:
      // The same overall limit reads differently once the response head is in, because the time
      // then ran out on the body.
      return head_done_
                 ? "context deadline exceeded (Client.Timeout or context cancellation while "
                   "reading body)"
                 : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case Limit::kCtxDeadline:
      return "context deadline exceeded";
    case Limit::kCanceled:
      return "context canceled";
    case Limit::kNone:
      break;
  }
  return "";
}

// ---- TransportImpl ----

namespace {

std::shared_ptr<ssl::context> NewClientTLS(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                   ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  ErrorCode ec;
  ctx->set_default_verify_paths(ec);
  if (!ca_file.empty()) {
    // A missing file leaves only the system store: handshakes then fail with
    // a verification error rather than silently trusting anything.
    ctx->load_verify_file(ca_file, ec);
  }
  // This makes a bad certificate chain fail the handshake. The match against the host is set per
  // connection in Dial.
  ctx->set_verify_mode(ssl::verify_peer);
  // ALPN wire format: each protocol name follows its length, here 8 for "http/1.1". It is the sole
  // protocol offered, so a server has no other to pick.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof(kAlpn));
  return ctx;
}

// One context per CA file for the process; an SSL_CTX is safe to share
// between connections on any thread once configured.
std::shared_ptr<ssl::context> SharedClientTLS(const std::string& ca_file) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::weak_ptr<ssl::context>> contexts;
  // Held while the context is built too, so two transports starting together with the same CA file
  // share one instead of each loading it.
  std::lock_guard<std::mutex> lock(mu);
  std::weak_ptr<ssl::context>& slot = contexts[ca_file];
  std::shared_ptr<ssl::context> ctx = slot.lock();
  if (ctx == nullptr) {
    ctx = NewClientTLS(ca_file);
    // Kept weakly: the context is freed with its last user, and the next call finds an expired
    // slot and builds a new one.
    slot = ctx;
  }
  return ctx;
}

}  // namespace

TransportImpl::TransportImpl(TransportOptions options) : options_(std::move(options)) {}

ssl::context& TransportImpl::TLSContext() {
  // Built on first use, so a transport that never dials TLS loads no certificates.
  std::call_once(ssl_once_, [this] { ssl_ctx_ = SharedClientTLS(options_.ca_file); });
  return *ssl_ctx_;
}

TransportImpl::~TransportImpl() = default;

int64_t TransportImpl::ConnectionsOpened() const { return opened_.load(std::memory_order_relaxed); }

int TransportImpl::DrainingConnections() const {
  std::lock_guard<platform::Mutex> lock(mu_);
  return draining_total_;
}

int TransportImpl::IdleConnections() const {
  // Declared before the lock, so it is destroyed after the lock is released and connections are
  // not closed under the mutex. The other pool methods rely on the same order.
  std::vector<std::unique_ptr<Conn>> expired;
  std::lock_guard<platform::Mutex> lock(mu_);
  ExpireLocked(Now(), expired);
  return idle_total_;
}

// The caller holds mu_. Each list runs from oldest to newest because PutIdleLocked appends with
// the current time, so the scan stops at the first fresh entry. With a 90 s timeout and ages of
// 120, 95 and 10 s, n is 2. A timeout of zero or less turns expiry off.
void TransportImpl::ExpireLocked(Clock::time_point now,
                                 std::vector<std::unique_ptr<Conn>>& out) const {
  if (options_.idle_conn_timeout.count() <= 0) {
    return;
  }
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    size_t n = 0;
    while (n < list.size() && now - list[n]->idle_since >= options_.idle_conn_timeout) {
      ++n;
    }
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(list[i]));
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    idle_total_ -= static_cast<int>(n);
    if (list.empty()) {
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

// Returns the newest live connection for the key, or null when the caller has to dial. Each round
// removes one candidate from the pool, so the loop ends.
std::unique_ptr<Conn> TransportImpl::TakeIdle(const std::string& key, const void* io_ctx) {
  // Closed connections are destroyed after the lock is released.
  std::vector<std::unique_ptr<Conn>> dead;
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard<platform::Mutex> lock(mu_);
      ExpireLocked(Now(), dead);
      auto it = idle_.find(key);
      if (it == idle_.end()) {
        return nullptr;
      }
      auto& list = it->second;
      // Goes from newest to oldest, as a recently used connection is less likely to have been
      // closed by the peer. A socket is bound to its io_context, so those of other contexts are
      // passed over.
      for (size_t i = list.size(); i-- > 0;) {
        if (list[i]->io_ctx() == io_ctx) {
          c = std::move(list[i]);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          --idle_total_;
          break;
        }
      }
      if (list.empty()) {
        idle_.erase(it);
      }
    }
    if (c == nullptr) {
      return nullptr;
    }
    // Checked outside the lock because it makes a system call; the connection already belongs to
    // this call alone.
    if (c->LooksAlive()) {
      c->reused = true;
      return c;
    }
    dead.push_back(std::move(c));
  }
}

void TransportImpl::PutIdle(std::unique_ptr<Conn> c) {
  std::vector<std::unique_ptr<Conn>> dead;
  std::lock_guard<platform::Mutex> lock(mu_);
  PutIdleLocked(std::move(c), dead);
}

// The caller holds mu_ and must let `dead` outlive the lock. The connection ends up either in the
// pool or in `dead`.
void TransportImpl::PutIdleLocked(std::unique_ptr<Conn> c,
                                  std::vector<std::unique_ptr<Conn>>& dead) {
  const int per_host = options_.max_idle_conns_per_host;
  const int total = options_.max_idle_conns;
  if (per_host <= 0 || total <= 0) {
    dead.push_back(std::move(c));
    return;
  }
  c->parser.reset();
  Clock::time_point now = Now();
  ExpireLocked(now, dead);
  auto drain_it = draining_.find(c->key());
  const int draining_here = drain_it == draining_.end() ? 0 : drain_it->second;
  // Must come after ExpireLocked, which may erase map entries and would leave this reference
  // dangling.
  auto& list = idle_[c->key()];
  // Draining connections hold reserved slots. With a limit of 2 per host, one idle and one
  // draining, the host is full and this connection is closed.
  if (static_cast<int>(list.size()) + draining_here >= per_host) {
    dead.push_back(std::move(c));
  } else {
    if (idle_total_ + draining_total_ >= total) {
      // Make room by closing the connection idle the longest.
      auto oldest = idle_.end();
      // The front of each list is its oldest, so comparing the fronts finds the oldest of the
      // whole pool.
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (!it->second.empty() &&
            (oldest == idle_.end() ||
             it->second.front()->idle_since < oldest->second.front()->idle_since)) {
          oldest = it;
        }
      }
      if (oldest != idle_.end()) {
        dead.push_back(std::move(oldest->second.front()));
        oldest->second.erase(oldest->second.begin());
        --idle_total_;
      }
    }
    // Checked again because draining connections cannot be evicted: with a total of 2 and both
    // slots draining, there was nothing to remove and the new connection is dropped.
    if (idle_total_ + draining_total_ < total) {
      c->idle_since = now;
      list.push_back(std::move(c));
      ++idle_total_;
    } else {
      dead.push_back(std::move(c));
    }
  }
  // Removes entries left empty by idle_[c->key()] or by the eviction. Doing it earlier could
  // invalidate `list`.
  for (auto it = idle_.begin(); it != idle_.end();) {
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
}

// Reserves a pool slot for a connection that is still draining. After true, the caller must call
// EndDrain once with the same key to release it. Unlike PutIdleLocked, it evicts nothing to make
// room. Limits of zero or less refuse every call.
bool TransportImpl::BeginDrain(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> dead;
  std::lock_guard<platform::Mutex> lock(mu_);
  ExpireLocked(Now(), dead);
  const int per_host = options_.max_idle_conns_per_host;
  const int total = options_.max_idle_conns;
  auto it = idle_.find(key);
  const int idle_here = it == idle_.end() ? 0 : static_cast<int>(it->second.size());
  int& draining_here = draining_[key];
  if (idle_here + draining_here >= per_host || idle_total_ + draining_total_ >= total) {
    if (draining_here == 0) {
      // The lookup above created a zero entry; without this, refused keys would pile up in the
      // map.
      draining_.erase(key);
    }
    return false;
  }
  ++draining_here;
  ++draining_total_;
  return true;
}

void TransportImpl::EndDrain(const std::string& key, std::unique_ptr<Conn> c) {
  std::vector<std::unique_ptr<Conn>> dead;
  std::lock_guard<platform::Mutex> lock(mu_);
  if (auto it = draining_.find(key); it != draining_.end()) {
    if (--it->second <= 0) {
      draining_.erase(it);
    }
    --draining_total_;
  }
  // The slot was released first, so the connection does not count against itself when it enters
  // the pool. Null means it is not to be kept.
  if (c != nullptr) {
    PutIdleLocked(std::move(c), dead);
  }
}

namespace {

void SetKeepAlive(tcp::socket& s, std::chrono::milliseconds period) {
  ErrorCode ignored;
  s.set_option(tcp::no_delay(true), ignored);
  if (period.count() <= 0) {
    return;
  }
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  // The socket options take whole seconds and need at least 1: 500 ms truncates to 0 and becomes
  // 1, while 1500 ms also gives 1.
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

std::string HostPort(const Target& t) {
  std::string out;
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the one before the port.
  if (t.host.find(':') != std::string::npos) {
    out.append("[").append(t.host).append("]");
  } else {
    out.append(t.host);
  }
  out.append(":").append(std::to_string(t.port));
  return out;
}

std::string ErrText(const ErrorCode& ec) { return SystemErrorText(ec.message()); }

}  // namespace

// Resolves, connects and, for TLS, handshakes, with the guard able to interrupt each wait. One
// connect limit covers both lookup and TCP connect; the handshake gets its own. On success the
// guard still holds the last phase's target, until the next Arm replaces it or Detach clears it.
Task<Result<std::unique_ptr<Conn>>> TransportImpl::Dial(const Target& t, Guard& guard,
                                                        asio::any_io_executor io_ex,
                                                        const void* io_ctx) {
  const std::string host_port = HostPort(t);
  // A fired limit wins over the operation's own error, which would otherwise just say that it was
  // cancelled. After a failed Arm a limit has always fired, so the empty text passed there is not
  // used.
  auto fail = [&](const std::string& text) -> Error {
    return Error(guard.fired() != Limit::kNone ? guard.LimitText(host_port) : text);
  };
  if (!guard.Arm(Now() + options_.connect_timeout, Limit::kConnect)) {
    co_return fail("");
  }
  ErrorCode ec;
  std::vector<tcp::endpoint> endpoints;
  asio::ip::address literal = asio::ip::make_address(t.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, t.port);
  } else {
    tcp::resolver resolver(io_ex);
    guard.set_resolver(&resolver);
    auto results = co_await resolver.async_resolve(t.host, std::to_string(t.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    // The resolver is local to this block, so the guard must forget it before it is destroyed.
    guard.set_resolver(nullptr);
    // Both are checked because a limit can fire after the operation succeeded but before this
    // coroutine resumes.
    if (ec || guard.fired() != Limit::kNone) {
      co_return fail("dial tcp: lookup " + t.host + ": " + ErrText(ec));
    }
    for (const auto& r : results) {
      endpoints.push_back(r.endpoint());
    }
  }

  auto conn = std::make_unique<Conn>(tcp::socket(io_ex), t.key, io_ctx);
  guard.set_conn(conn.get());
  // The condition stops trying further addresses once a limit has fired.
  co_await asio::async_connect(
      conn->socket(), endpoints,
      [&guard](const ErrorCode&, const tcp::endpoint&) { return guard.fired() == Limit::kNone; },
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec || guard.fired() != Limit::kNone) {
    // Returning destroys the connection, so the guard's raw pointer is cleared first, here and on
    // the later failure paths.
    guard.set_conn(nullptr);
    co_return fail("dial tcp " + host_port + ": connect: " + ErrText(ec));
  }
  // Counted once TCP is up, so a connection whose TLS handshake then fails is included.
  opened_.fetch_add(1, std::memory_order_relaxed);
  SetKeepAlive(conn->socket(), options_.tcp_keepalive);

  if (t.tls) {
    // The guard points to the Conn and not to its socket, so it can still abort after the socket
    // has moved.
    conn->UpgradeTLS(TLSContext());
    SSL* ssl = conn->tls()->native_handle();
    ErrorCode addr_ec;
    asio::ip::make_address(t.host, addr_ec);
    if (addr_ec) {
      // A DNS name: send SNI and check the certificate against the name.
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Without this, a valid certificate issued for some other name would pass, since verify_peer
      // alone checks the chain.
      SSL_set1_host(ssl, t.host.c_str());
    } else {
      // SNI carries DNS names only, so for an IP address none is sent and the certificate must
      // list that address.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    }
    if (!guard.Arm(Now() + options_.tls_handshake_timeout, Limit::kTLS)) {
      guard.set_conn(nullptr);
      co_return fail("");
    }
    co_await conn->tls()->async_handshake(ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec || guard.fired() != Limit::kNone) {
      guard.set_conn(nullptr);
      // Read while `conn` is still alive, as it owns `ssl`. A verification failure gives a clearer
      // text than the general handshake error.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        co_return fail(std::string("tls: failed to verify certificate: ") +
                       X509_verify_cert_error_string(verify));
      }
      co_return fail("tls: handshake failed: " + ErrText(ec));
    }
  }
  // Ownership passes to the caller, who may destroy the connection at any time, so the guard must
  // not keep pointing to it.
  guard.set_conn(nullptr);
  co_return std::move(conn);
}

}  // namespace detail
}  // namespace ostrane::platform::httpclient
