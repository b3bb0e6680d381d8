#pragma once
// Runs coroutines to completion in tests, on a private one-thread
// io_context, and lets other threads (a mock upstream's hooks) post work
// onto it, e.g. a Context::Cancel() while a call is in flight.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "platform/http/http.h"

namespace ostrane::provider::testing {

class Loop {
 public:
  // Runs `task` until it completes and returns its value; rethrows what it
  // throws.
  template <class T>
  T Run(platform::http::Task<T> task) {
    std::optional<T> out;
    Run(Store(std::move(task), out));
    return std::move(*out);
  }

  void Run(platform::http::Task<void> task) {
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { failure = e; });
    Drive();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  // Runs `fn` on the loop's thread (safe from any thread).
  void Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

  boost::asio::io_context& io() { return io_; }

 private:
  // co_spawn wants a default-constructible result; Result<T> is not.
  template <class T>
  static platform::http::Task<void> Store(platform::http::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }

  void Drive() {
    io_.restart();
    io_.run();
  }

  boost::asio::io_context io_{1};
};

}  // namespace ostrane::provider::testing
