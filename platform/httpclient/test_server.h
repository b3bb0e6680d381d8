#pragma once
// Test helpers: a small scriptable HTTP/1.1 server (plain or TLS) on
// 127.0.0.1, throwaway certificates, and body encoders. Tests only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace ostrane::platform::httpclient::testing {

using http::Task;
using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One accepted connection as a handler sees it.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // Sends raw bytes; false when the peer is gone.
  virtual Task<bool> Write(std::string_view bytes) = 0;
  // Drops the connection without a word.
  virtual void Close() = 0;

  int index = 0;     // 0 for the first connection the server accepted
  int requests = 0;  // requests read on this connection, the current one included
};

// Answers one request with raw bytes; returns false to close the connection.
using ServerHandler = std::function<Task<bool>(const ServerRequest&, ServerConn&)>;

class TestServer {
 public:
  // Serves on `io` until destroyed. With `tls`, handshakes first.
  TestServer(boost::asio::io_context& io, ServerHandler handler,
             boost::asio::ssl::context* tls = nullptr);
  ~TestServer();

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Connections accepted and not yet ended.
  int open_connections() const { return *open_; }
  int requests() const { return requests_; }
  // "http://127.0.0.1:<port><path>" or, with TLS, "https://<host>:<port><path>".
  std::string url(std::string_view path, std::string_view host = "localhost") const;

 private:
  Task<void> Accept();
  template <class Stream>
  Task<void> Serve(Stream& stream, ServerConn& conn);
  Task<void> Session(boost::asio::ip::tcp::socket socket, int index);

  boost::asio::io_context& io_;
  ServerHandler handler_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  int connections_ = 0;
  // Shared: sessions may end after the server, when the io_context goes.
  std::shared_ptr<int> open_ = std::make_shared<int>(0);
  int requests_ = 0;
};

// Lets a server handler wait until the test says go. Same io_context.
class Gate {
 public:
  explicit Gate(boost::asio::io_context& io);
  Task<void> Wait();
  void Open();

 private:
  boost::asio::steady_timer timer_;
  bool open_ = false;
};

// Runs `body` on `io` (with whatever servers live there) until it ends; fails
// the test if it has not ended within `limit`.
void RunTest(boost::asio::io_context& io, const std::function<Task<void>()>& body,
             std::chrono::seconds limit = std::chrono::seconds(20));

// Awaits `d` on the current executor.
Task<void> Sleep(std::chrono::milliseconds d);

// A complete response with Content-Length.
std::string Reply(int status, std::string_view body, std::string_view extra_headers = "");
// One chunk of a chunked body ("" gives the last chunk).
std::string Chunk(std::string_view data);
std::string Gzip(std::string_view data);

struct Certs {
  std::string ca;           // PEM of the test CA
  std::string server_cert;  // localhost, signed by the CA
  std::string server_key;
  std::string self_cert;  // localhost, self-signed (trusted by nobody)
  std::string self_key;
};
// Generated once per process into a temporary directory.
const Certs& TestCerts();
std::unique_ptr<boost::asio::ssl::context> ServerTLS(const std::string& cert,
                                                     const std::string& key);

}  // namespace ostrane::platform::httpclient::testing
