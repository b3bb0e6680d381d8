#pragma once
// A bounded pool of threads for blocking work (libpq, ClickHouse, PDF
// rendering). A coroutine awaits Run(fn): fn runs on a pool thread and the
// coroutine resumes on its own executor afterwards, so no I/O thread blocks.
//
// Thread-safety: Run may be called from any number of coroutines at once.

#include <functional>
#include <memory>

#include "platform/base/task.h"

namespace ostrane::platform::worker {

class Pool {
 public:
  explicit Pool(int threads);
  ~Pool();  // finishes queued work, then joins
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs fn on a pool thread; resumes the caller on its executor when done.
  // Exceptions thrown by fn are caught and rethrown to the awaiting coroutine.
  Task<void> Run(std::function<void()> fn);

  // Runs fn on a pool thread and blocks the calling (non-I/O) thread.
  void RunBlocking(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::worker
