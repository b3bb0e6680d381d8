/*
 * Collects audit entries from many threads and hands them to a Flusher in batches from one worker
 * thread. Log adds to incoming_ under the mutex; the worker swaps that vector into draining_,
 * moves entries into batch_ and flushes when the batch is full or a tick arrives. Start must come
 * before Stop, which has the worker write what is queued and then joins it.
 */
#include "internal/auditlog/batch_writer.h"

#include <utility>

#include "platform/log/log.h"

namespace ostrane::auditlog {

namespace log = platform::log;

BatchWriter::BatchWriter(Flusher& flusher, log::Logger& logger)
    : BatchWriter(flusher, logger, Options{}) {}

BatchWriter::BatchWriter(Flusher& flusher, log::Logger& logger, Options options)
    : flusher_(flusher), logger_(logger), options_(options) {
  batch_.reserve(options_.batchSize);
}

// Destroying a std::thread that is still joinable ends the program, so a running worker is stopped
// first.
BatchWriter::~BatchWriter() {
  if (started_ && !stopped_) {
    Stop();
  }
}

void BatchWriter::Log(AuditEntry entry) {
  bool wake = false;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (queued_ < options_.capacity) {
      incoming_.push_back(std::move(entry));
      // Wakes the worker only when the count reaches its target. While the worker is busy wakeAt_
      // is 0, which the incremented count cannot equal.
      wake = ++queued_ == wakeAt_;
    } else {
      dropped = true;
    }
  }
  if (wake) {
    cv_.notify_one();
  }
  if (dropped) {
    // The entry was moved only if accepted, so its ID is still readable here; logging happens
    // outside the lock.
    logger_.Warn("audit log channel full — entry dropped",
                 {log::String("request_id", entry.RequestID)});
  }
}

size_t BatchWriter::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

bool BatchWriter::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

Task<Result<AuditResult>> BatchWriter::Query(Context&, AuditQuery) { co_return AuditResult{}; }

Task<Result<CostResult>> BatchWriter::QueryCosts(Context&, CostQuery) { co_return CostResult{}; }

void BatchWriter::Start() {
  started_ = true;
  worker_ = std::thread([this] { run(); });
}

void BatchWriter::Stop() {
  if (!started_ || stopped_) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    stop_ = true;
  }
  cv_.notify_one();
  worker_.join();
  stopped_ = true;
}

void BatchWriter::Tick() {
  {
    std::lock_guard lock(mu_);
    tick_ = true;
  }
  cv_.notify_one();
}

void BatchWriter::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTick = Clock::now() + options_.flushInterval;
  std::unique_lock lock(mu_);
  for (;;) {
    // Wait for the stop signal, a tick, or enough entries to fill the batch.
    const size_t need = options_.batchSize > batch_.size() ? options_.batchSize - batch_.size() : 1;
    // With a batch size of 100 and 30 entries already in batch_, the target is 70.
    wakeAt_ = need;
    auto ready = [&] { return stop_ || tick_ || queued_ >= need; };
    if (options_.manualTicks) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, nextTick, ready)) {
      tick_ = true;
    }
    wakeAt_ = 0;
    if (stop_) {
      break;
    }
    const bool ticked = tick_;
    tick_ = false;
    if (ticked && !options_.manualTicks) {
      // A periodic timer: a tick missed during a slow insert is not repeated.
      const Clock::time_point now = Clock::now();
      nextTick += options_.flushInterval;
      // With a 5 s interval and a tick due at 10, waking at 12 sets the next to 15; waking at 17
      // sets it to 22.
      if (nextTick <= now) {
        nextTick = now + options_.flushInterval;
      }
    }

    // Take entries up to a full batch. Only the swap of the producers'
    // vector happens under the lock; entries are moved without it.
    if (drainPos_ == draining_.size()) {
      draining_.clear();
      drainPos_ = 0;
      draining_.swap(incoming_);
    }
    // Only the worker touches draining_ and batch_, so producers can keep logging during the move.
    lock.unlock();
    size_t taken = 0;
    while (batch_.size() < options_.batchSize && drainPos_ < draining_.size()) {
      batch_.push_back(std::move(draining_[drainPos_++]));
      ++taken;
    }
    lock.lock();
    // Entries in the batch no longer count against the queue's capacity.
    queued_ -= taken;
    if (batch_.size() >= options_.batchSize || ticked) {
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  // Stop: everything already queued goes into one final flush.
  size_t taken = 0;
  for (; drainPos_ < draining_.size(); ++drainPos_, ++taken) {
    batch_.push_back(std::move(draining_[drainPos_]));
  }
  draining_.clear();
  drainPos_ = 0;
  // The last batch may exceed batchSize.
  for (AuditEntry& e : incoming_) {
    batch_.push_back(std::move(e));
    ++taken;
  }
  incoming_.clear();
  queued_ -= taken;
  lock.unlock();
  flush();
}

// Called without the lock, since the insert may be slow. A failed batch is logged with its size
// and then cleared, not retried.
void BatchWriter::flush() {
  if (batch_.empty()) {
    return;
  }
  Context ctx;
  ctx.SetDeadline(Context::Clock::now() + options_.insertTimeout);
  Error err = flusher_.InsertBatch(ctx, batch_);
  if (!err.ok()) {
    logger_.Error("audit log batch insert failed",
                  {log::Err(err), log::Int("count", static_cast<int64_t>(batch_.size()))});
  }
  batch_.clear();
}

}  // namespace ostrane::auditlog
