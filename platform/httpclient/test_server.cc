/*
 * Runs a scripted HTTP server inside the test's own io_context and supplies the timing, encoding
 * and certificate helpers around it. Accept spawns one Session per connection; Session does the
 * TLS handshake if asked, wraps the stream in a ConnOver and lets Serve read requests and pass
 * them to the handler until one side ends. All of this advances only while the io_context runs,
 * which RunTest does for the length of a test body.
 */
#include "platform/httpclient/test_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ostrane::platform::httpclient::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Gives handlers one interface over plain and TLS streams. It borrows the stream, so Session
// declares the stream first and the wrapper is destroyed before it.
template <class Stream>
class ConnOver : public ServerConn {
 public:
  explicit ConnOver(Stream& s) : stream_(s) {}
  Task<bool> Write(std::string_view bytes) override {
    error_code ec;
    // async_write goes on until the whole buffer is sent; an error arrives in ec instead of as an
    // exception and becomes a false result.
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void Close() override {
    error_code ignored;
    // Works on the TCP socket under any TLS layer, so no TLS closing message is sent and the
    // client sees an abrupt end.
    boost::beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    boost::beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  Stream& stream_;
};

// Completion handler for the spawned coroutines: an exception thrown by a test's handler becomes a
// test failure.
void LogException(std::exception_ptr e) {
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "server task failed: " << ex.what();
  }
}

}  // namespace

TestServer::TestServer(asio::io_context& io, ServerHandler handler, ssl::context* tls)
    : io_(io), handler_(std::move(handler)), tls_(tls), acceptor_(io) {
  // Port 0 lets the system pick a free port, which is read back after bind. The socket is
  // listening before the constructor returns, so url() works at once and early connects wait in
  // the backlog.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), LogException);
}

TestServer::~TestServer() {
  error_code ignored;
  // Ends the pending accept with an error, on which Accept returns without touching the server
  // again.
  acceptor_.close(ignored);
}

std::string TestServer::url(std::string_view path, std::string_view host) const {
  std::string out =
      tls_ != nullptr ? "https://" + std::string(host) : std::string("http://127.0.0.1");
  out.append(":").append(std::to_string(port_)).append(path);
  return out;
}

Task<void> TestServer::Accept() {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return;
    }
    // The session runs on its own, so the loop can accept further connections meanwhile. The
    // post-increment gives the first one index 0.
    asio::co_spawn(io_, Session(std::move(socket), connections_++), LogException);
  }
}

template <class Stream>
Task<void> TestServer::Serve(Stream& stream, ServerConn& conn) {
  // Lives across requests because a read may take in bytes of the next request, which the next
  // pass must find here.
  boost::beast::flat_buffer buf;
  for (;;) {
    ServerRequest req;
    error_code ec;
    co_await bhttp::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return;
    }
    ++requests_;
    ++conn.requests;
    bool keep = co_await handler_(req, conn);
    if (!keep || !req.keep_alive()) {
      conn.Close();
      co_return;
    }
  }
}

Task<void> TestServer::Session(tcp::socket socket, int index) {
  // Ended undoes this count on every way out, including a failed handshake or a suspended
  // coroutine destroyed along with the io_context. Its own shared_ptr keeps the counter alive if
  // the server is already gone by then.
  ++*open_;
  struct Ended {
    std::shared_ptr<int> open;
    ~Ended() { --*open; }
  } ended{open_};
  if (tls_ == nullptr) {
    ConnOver<tcp::socket> conn(socket);
    conn.index = index;
    co_await Serve(socket, conn);
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  // A client that rejects the certificate ends up here; tests may want that, so it is not reported
  // as a failure.
  if (ec) {
    co_return;
  }
  ConnOver<ssl::stream<tcp::socket>> conn(stream);
  conn.index = index;
  co_await Serve(stream, conn);
}

// The timer is set to a time that is not reached, so waiters wake only when Open() cancels it.
Gate::Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}

Task<void> Gate::Wait() {
  // The flag stays set after Open(), so a Wait() that comes later returns at once; the loop sleeps
  // again after a wake-up with the gate still shut.
  while (!open_) {
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Gate::Open() {
  open_ = true;
  timer_.cancel();
}

void RunTest(asio::io_context& io, const std::function<Task<void>()>& body,
             std::chrono::seconds limit) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    // Needed because a server's pending accept would keep run() busy forever. The io_context stays
    // stopped, so another RunTest on it would first need io.restart().
    io.stop();
  });
  asio::steady_timer watchdog(io, limit);
  watchdog.async_wait([&](const error_code& ec) {
    if (!ec) {
      io.stop();
    }
  });
  io.run();
  watchdog.cancel();
  ASSERT_TRUE(finished) << "test body did not finish within " << limit.count() << " s";
  // Rethrown on the test's own stack, where gtest reports it as a failure of that test.
  if (failure) {
    std::rethrow_exception(failure);
  }
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Each header in extra_headers must bring its own "\r\n". Reply(200, "hi") gives "HTTP/1.1 200
// X\r\nContent-Length: 2\r\n\r\nhi".
std::string Reply(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out.append(extra_headers).append("\r\n").append(body);
  return out;
}

std::string Chunk(std::string_view data) {
  char len[32];
  // Chunk sizes are hexadecimal: 26 bytes give "1a\r\n". Empty data gives "0\r\n\r\n", which ends
  // the body without trailers.
  std::snprintf(len, sizeof(len), "%zx\r\n", data.size());
  std::string out(len);
  out.append(data).append("\r\n");
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call is enough because the output buffer was sized from deflateBound.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

void Sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

Certs MakeCerts() {
  char tmpl[] = "/tmp/httpclient-certs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  std::string d = tmpl;
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Sh("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
     "/ca.pem -days 2 -subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE"
     " -addext keyUsage=critical,keyCertSign,cRLSign");
  Sh("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
     "/server.csr -subj /CN=localhost");
  {
    // The inner scope closes the file, flushing it to disk before the next openssl command reads
    // it.
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  Sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
     "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  // Also names localhost, so a client that refuses it does so over the missing trust chain and not
  // over the name.
  Sh("openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d +
     "/self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
  return Certs{d + "/ca.pem", d + "/server.pem", d + "/server.key", d + "/self.pem",
               d + "/self.key"};
}

// Removes the certificate directory at exit.
struct CertsHolder {
  Certs certs = MakeCerts();
  ~CertsHolder() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(certs.ca).parent_path(), ignored);
  }
};

}  // namespace

const Certs& TestCerts() {
  // Built on the first call and destroyed at process exit, so the returned reference and the files
  // stay valid for all tests.
  static const CertsHolder holder;
  return holder.certs;
}

// TestServer keeps only a raw pointer to the context, so the caller must hold the result for as
// long as the server runs. An unreadable file throws.
std::unique_ptr<ssl::context> ServerTLS(const std::string& cert, const std::string& key) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, ssl::context::pem);
  return ctx;
}

}  // namespace ostrane::platform::httpclient::testing
