/*
 * Runs callables on a fixed set of threads that share one mutex-guarded FIFO queue. Run and
 * RunBlocking both wrap the callable in a job that catches its exceptions and carries its own way
 * to report back: a coroutine handler posted to the caller's executor, or a promise. The threads
 * know nothing of results; they take a job, run it and loop until the stop flag is set and the
 * queue is empty.
 */
#include "platform/worker/worker.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrane::platform::worker {

namespace {

// A queued unit of work. Move-only so it can own a completion handler.
struct Job {
  virtual ~Job() = default;
  virtual void Run() = 0;
};

template <class F>
struct FnJob final : Job {
  explicit FnJob(F&& f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  F fn;
};

// Decay makes FnJob store the callable by value, moved in when f is an rvalue. std::function would
// not do for these jobs, since it needs a copyable target.
template <class F>
std::unique_ptr<Job> MakeJob(F&& f) {
  return std::make_unique<FnJob<std::decay_t<F>>>(std::forward<F>(f));
}

}  // namespace

struct Pool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void Post(std::unique_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(job));
    }
    cv.notify_one();
  }

  void Loop() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return stopping || !queue.empty(); });
        // Drain the queue before stopping.
        if (queue.empty()) {
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      // Runs outside the lock, so other threads can post and take jobs meanwhile. An exception
      // leaving this call would end the process, which is why the jobs catch their own.
      job->Run();
    }
  }
};

Pool::Pool(int threads) : impl_(std::make_unique<Impl>()) {
  if (threads < 1) {
    threads = 1;
  }
  impl_->threads.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->Loop(); });
  }
}

Pool::~Pool() {
  {
    // Set under the lock, or a worker that has just found the queue empty could miss the wake-up
    // and sleep on, blocking join.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (std::thread& t : impl_->threads) {
    t.join();
  }
}

Task<void> Pool::Run(std::function<void()> fn) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // Capturing fn by reference works because it lives in this coroutine's frame, which stays
  // suspended until the handler runs; the job then takes it over by move.
  auto initiate = [this, &fn, ex](auto handler) {
    // The tracked executor keeps the caller's io_context from running out
    // of work while fn runs on a pool thread.
    auto home = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    impl_->Post(MakeJob([fn = std::move(fn), handler = std::move(handler),
                         home = std::move(home)]() mutable {
      std::exception_ptr failure;
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      // Resume the coroutine on its own executor, never on the pool thread.
      boost::asio::post(
          home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
    }));
  };
  // A completion with a non-null exception_ptr rethrows it in the coroutine.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr)>(std::move(initiate),
                                                                 boost::asio::use_awaitable);
}

void Pool::RunBlocking(std::function<void()> fn) {
  std::promise<void> done;
  std::future<void> result = done.get_future();
  // Called from a pool thread this can deadlock: with one thread, the job waits in the queue
  // behind its own caller.
  impl_->Post(MakeJob([fn = std::move(fn), done = std::move(done)]() mutable {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }));
  result.get();
}

}  // namespace ostrane::platform::worker
