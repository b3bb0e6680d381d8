/*
 * Drives the pool from coroutines on a local io_context and, in one test, from a plain blocking
 * call. Coroutines record what they see through pointers into locals of the test body, and Keep
 * stores how each one ended, to be read after io_context::run has returned. The tests cover the
 * executor a coroutine resumes on, the transfer of exceptions and the draining done by the
 * destructor.
 */
#include "platform/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

namespace ostrane::platform::worker {
namespace {

namespace asio = boost::asio;

// Completion handler for co_spawn that keeps any escaping exception.
struct Keep {
  std::exception_ptr* out;
  // A null e means the coroutine ended normally, so EXPECT_FALSE on the slot checks that nothing
  // escaped.
  void operator()(std::exception_ptr e) const { *out = e; }
};

struct Observed {
  // Keeps the default id, which stands for no thread, until fn has run.
  std::thread::id fn_thread;
  bool on_strand_after = false;
  bool resumed = false;
};

Task<void> RunOnce(Pool& pool, asio::strand<asio::io_context::executor_type> strand,
                   Observed* seen) {
  co_await pool.Run([seen] { seen->fn_thread = std::this_thread::get_id(); });
  seen->on_strand_after = strand.running_in_this_thread();
  seen->resumed = true;
}

TEST(PoolTest, ResumesOnTheCallersExecutor) {
  Pool pool(2);
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  constexpr int kTasks = 16;
  // Sized up front, because the coroutines hold pointers to the elements and a reallocation would
  // leave those dangling.
  std::vector<Observed> seen(kTasks);
  std::vector<std::exception_ptr> errors(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(strand, RunOnce(pool, strand, &seen[i]), Keep{&errors[i]});
  }
  // Two I/O threads: resuming on "some" I/O thread is not enough, it must be
  // the strand the coroutine runs on.
  std::thread other([&ioc] { ioc.run(); });
  ioc.run();
  other.join();
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_FALSE(errors[i]) << i;
    EXPECT_TRUE(seen[i].resumed) << i;
    EXPECT_TRUE(seen[i].on_strand_after) << i;
    EXPECT_NE(seen[i].fn_thread, std::thread::id()) << i;
    EXPECT_NE(seen[i].fn_thread, other.get_id()) << "fn must not run on an I/O thread";
    EXPECT_NE(seen[i].fn_thread, std::this_thread::get_id()) << "fn must not run on an I/O thread";
  }
}

Task<void> CatchFailure(Pool& pool, std::string* caught) {
  try {
    co_await pool.Run([] { throw std::runtime_error("query failed"); });
  } catch (const std::runtime_error& e) {
    *caught = e.what();
  }
  // The pool keeps working after a failed task.
  bool ran = false;
  // The calling test's pool has one thread, so this await completes only if that thread outlived
  // the exception.
  co_await pool.Run([&ran] { ran = true; });
  if (!ran) {
    *caught = "second task did not run";
  }
}

TEST(PoolTest, ExceptionsReachTheCoroutine) {
  Pool pool(1);
  asio::io_context ioc;
  std::string caught;
  std::exception_ptr escaped;
  asio::co_spawn(ioc, CatchFailure(pool, &caught), Keep{&escaped});
  ioc.run();
  EXPECT_FALSE(escaped);
  EXPECT_EQ(caught, "query failed");
}

Task<void> Count(Pool& pool, std::atomic<int>* ran, int* resumed) {
  co_await pool.Run([ran] { ran->fetch_add(1); });
  ++*resumed;  // single-threaded io_context: no race
}

TEST(PoolTest, DestructorDrainsQueuedWork) {
  asio::io_context ioc;
  std::atomic<int> ran{0};
  int resumed = 0;
  constexpr int kTasks = 50;
  std::vector<std::exception_ptr> errors(kTasks);
  {
    // Declared after ioc and destroyed first, so completions posted while the pool drains still
    // have a live io_context.
    Pool pool(1);
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(ioc, Count(pool, &ran, &resumed), Keep{&errors[i]});
    }
    // Start every coroutine so its work is queued, without waiting for it.
    ioc.poll();
  }
  // Leaving the scope joined the pool thread, so this count is final. Coroutines may still be
  // suspended with their completions waiting in ioc, and the run below resumes them.
  EXPECT_EQ(ran.load(), kTasks) << "every queued task runs before the pool is gone";
  ioc.run();
  EXPECT_EQ(resumed, kTasks);
}

TEST(PoolTest, RunBlocking) {
  Pool pool(0);  // at least one thread
  std::thread::id where;
  // where needs no lock, since RunBlocking returns only after the job has fulfilled its promise.
  pool.RunBlocking([&where] { where = std::this_thread::get_id(); });
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_THROW(pool.RunBlocking([] { throw std::logic_error("bad"); }), std::logic_error);
}

}  // namespace
}  // namespace ostrane::platform::worker
