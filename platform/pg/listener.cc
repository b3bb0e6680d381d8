#include "platform/pg/listener.h"

#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/pg/pg.h"

namespace ostrane::platform::pg {

namespace asio = boost::asio;

namespace {

// The connection and the descriptor watching its socket, torn down in the
// one safe order: the descriptor lets go of the socket before libpq closes
// it (closing it twice could hit a descriptor reused by another thread).
struct Watched {
  PGconn* conn = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  ~Watched() {
    if (sd) {
      sd->release();
    }
    if (conn != nullptr) {
      PQfinish(conn);
    }
  }
};

std::string ConnError(PGconn* c) {
  std::string msg = c != nullptr ? PQerrorMessage(c) : "out of memory";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) {
    msg.pop_back();
  }
  return msg;
}

}  // namespace

struct Listener::Impl {
  std::string url;
  std::vector<std::string> channels;
  NotifyFn on_notify;
  ConnectedFn on_connected;
  log::Logger& logger;
  Options options;
  asio::io_context ioc{1};
  std::thread thread;

  // Stopping, on the listener's thread: the loop ends where it waits. A
  // callback is never cut short, since the database work it waits for
  // posts its answer to `ioc` from a pool thread and the context must still
  // be there when it does.
  bool stopping = false;
  int in_callback = 0;
  asio::posix::stream_descriptor* waiting = nullptr;
  asio::steady_timer* pause = nullptr;
  void RequestStop() {
    stopping = true;
    if (waiting != nullptr) {
      waiting->cancel();
    }
    if (pause != nullptr) {
      pause->cancel();
    }
  }
  // Set once ioc.run() has returned.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  Impl(std::string u, std::vector<std::string> ch, NotifyFn n, ConnectedFn c, log::Logger& l,
       Options o)
      : url(std::move(u)),
        channels(std::move(ch)),
        on_notify(std::move(n)),
        on_connected(std::move(c)),
        logger(l),
        options(o) {}

  // Connects and LISTENs; blocking, on the listener's own thread.
  Error Open(Watched& w) {
    const char* keys[] = {"dbname",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "connect_timeout",
                          nullptr};
    const char* values[] = {url.c_str(), "1", "10", "5", "3", "10", nullptr};
    w.conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (w.conn == nullptr || PQstatus(w.conn) != CONNECTION_OK) {
      return Error("pg listen: connect: " + ConnError(w.conn));
    }
    for (const std::string& ch : channels) {
      char* ident = PQescapeIdentifier(w.conn, ch.data(), ch.size());
      if (ident == nullptr) {
        return Error("pg listen: " + ConnError(w.conn));
      }
      const std::string sql = std::string("LISTEN ") + ident;
      PQfreemem(ident);
      PGresult* r = PQexec(w.conn, sql.c_str());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) {
        return Error("pg listen: " + ConnError(w.conn));
      }
    }
    if (PQsetnonblocking(w.conn, 1) != 0) {
      return Error("pg listen: " + ConnError(w.conn));
    }
    w.sd = std::make_unique<asio::posix::stream_descriptor>(ioc, PQsocket(w.conn));
    return Error();
  }

  // Delivers notifications until the connection fails.
  Task<Error> Pump(Watched& w) {
    for (;;) {
      // Notifications that arrived with the LISTEN replies come first.
      while (PGnotify* n = PQnotifies(w.conn)) {
        std::string channel = n->relname;
        std::string payload = n->extra;
        PQfreemem(n);
        ++in_callback;
        co_await on_notify(std::move(channel), std::move(payload));
        --in_callback;
        if (stopping) {
          co_return Error();
        }
      }
      boost::system::error_code ec;
      waiting = w.sd.get();
      co_await w.sd->async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      waiting = nullptr;
      if (stopping) {
        co_return Error();
      }
      if (ec) {
        co_return Error("pg listen: wait: " + ec.message());
      }
      if (PQconsumeInput(w.conn) == 0) {
        co_return Error("pg listen: " + ConnError(w.conn));
      }
    }
  }

  // Out of the coroutine: log field lists are initializer lists.
  void LogReconnected() { logger.Info("notification listener reconnected"); }
  void LogLost(const Error& err) {
    logger.Warn("notification listener disconnected — retrying", {log::Err(err)});
  }

  Task<void> Run() {
    asio::steady_timer timer(ioc);
    pause = &timer;
    auto backoff = options.backoff_min;
    bool connected_before = false;
    while (!stopping) {
      Error err;
      {
        Watched w;
        err = Open(w);
        if (err.ok() && !stopping) {
          backoff = options.backoff_min;
          ++in_callback;
          co_await on_connected();
          --in_callback;
          if (stopping) {
            break;
          }
          // Logged once the owner has caught up, so the line means "in step".
          if (connected_before) {
            LogReconnected();
          }
          connected_before = true;
          err = co_await Pump(w);
        }
      }
      if (stopping) {
        break;
      }
      LogLost(err);
      timer.expires_after(backoff);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, options.backoff_max);
    }
    pause = nullptr;
  }
};

Listener::Listener(std::string url, std::vector<std::string> channels, NotifyFn on_notify,
                   ConnectedFn on_connected, log::Logger& logger, Options options)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(channels), std::move(on_notify),
                                   std::move(on_connected), logger, options)) {}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  if (!impl_ || impl_->thread.joinable()) {
    return;
  }
  asio::co_spawn(impl_->ioc, impl_->Run(), [impl = impl_.get()](std::exception_ptr e) {
    if (e) {
      impl->logger.Error("notification listener failed");
    }
  });
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->ioc.run();
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->finished = true;
    impl->cv.notify_all();
  });
}

void Listener::Stop() {
  if (!impl_ || !impl_->thread.joinable()) {
    return;
  }
  // The loop ends at its next wait and the context runs out of work. A
  // callback that does not finish within the grace period (a query hanging
  // on an unresponsive server) is abandoned: the context stops, and if the
  // callback's database work is still out, the context is left allocated
  // for that work to post into, never run, rather than freed under it.
  constexpr auto kGrace = std::chrono::seconds(5);
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->RequestStop(); });
  bool finished;
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    finished = impl_->cv.wait_for(lock, kGrace, [this] { return impl_->finished; });
  }
  if (!finished) {
    impl_->ioc.stop();
  }
  impl_->thread.join();
  if (!finished && impl_->in_callback > 0) {
    impl_->logger.Warn("notification listener stopped with a callback in progress");
    (void)impl_.release();
  }
}

}  // namespace ostrane::platform::pg
