/*
 * Records a handler's response in memory and drives coroutines to completion on the calling
 * thread, passing their exceptions on to the caller.
 */
#include "platform/http/testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace ostrane::platform::http {

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins; later calls are ignored.
  if (status_ == 0) {
    status_ = status;
  }
}

void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) {
    status_ = 200;
  }
  body_.append(data);
}

Task<Error> ResponseRecorder::Flush() {
  // Checked first, so a failed flush is neither counted nor marks the response committed.
  if (broken_) {
    co_return Error("write: broken pipe");
  }
  ++flushes_;
  if (status_ == 0) {
    status_ = 200;
  }
  committed_ = true;
  co_return Error();
}

void RunTask(Task<void> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  // The exception is kept and rethrown after run() returns, so it reaches the test from an
  // ordinary call.
  boost::asio::co_spawn(ioc, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void RunUntilDone(boost::asio::io_context& ioc, const std::function<Task<void>()>& body) {
  ioc.restart();
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    ioc.stop();
  });
  ioc.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Serve(const Handler& h, Request& req, ResponseWriter& w) { RunTask(h(req, w)); }

}  // namespace ostrane::platform::http
