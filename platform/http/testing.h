#pragma once
// Test helpers: a recording ResponseWriter and a way to run a handler to
// completion without a server.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.h"

namespace boost::asio {
class io_context;
}

namespace ostrane::platform::http {

class ResponseRecorder : public ResponseWriter {
 public:
  explicit ResponseRecorder(bool can_flush = true) : can_flush_(can_flush) {}

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  bool CanFlush() const override { return can_flush_; }
  Task<Error> Flush() override;
  int status() const override { return status_; }
  bool committed() const override { return committed_; }

  // Status as a client would see it (200 when nothing was written).
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // Fail every Flush from now on (a broken client connection).
  void BreakConnection() { broken_ = true; }

 private:
  bool can_flush_;
  bool committed_ = false;
  bool broken_ = false;
  int status_ = 0;
  int flushes_ = 0;
  Headers headers_;
  std::string body_;
};

// Runs `h` on a private io_context until it completes.
void Serve(const Handler& h, Request& req, ResponseWriter& w);

// Runs any awaitable to completion on a private io_context.
void RunTask(Task<void> task);

// Runs `body` on `ioc` until it completes, then stops the context
// (connections it opened would otherwise keep it running). The context is
// restarted first, so one context can serve several runs. Rethrows what the
// body threw.
void RunUntilDone(boost::asio::io_context& ioc, const std::function<Task<void>()>& body);

// Runs `task` to completion on a private io_context and returns its value.
template <class T>
T Await(Task<T> task) {
  std::optional<T> out;
  RunTask([](Task<T> t, std::optional<T>& out) -> Task<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

}  // namespace ostrane::platform::http
