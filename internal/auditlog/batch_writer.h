#pragma once
// BatchWriter: the non-blocking audit queue. Log() puts the entry into a
// bounded in-memory queue (dropping it with a warning when full); one worker
// thread takes entries in arrival order and hands them to its Flusher in
// batches of `batchSize`, or whatever it holds at each tick of
// `flushInterval`. Stop() drains the queue into one final flush.
//
// Each insert gets a fresh 5-second deadline; a failed batch is logged with
// its size and not retried.
//
// Thread-safety: Log may be called from any number of threads, also while
// Stop runs. Start and Stop are each called once. The only lock is held for
// the few instructions of a push or of a hand-over to the worker, never
// across an insert, so a request never waits on storage.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/auditlog/auditlog.h"

namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::auditlog {

class BatchWriter final : public Logger {
 public:
  struct Options {
    size_t capacity = 10000;
    size_t batchSize = 100;
    std::chrono::milliseconds flushInterval{1000};
    std::chrono::milliseconds insertTimeout{5000};
    // Tests: no timer; ticks come from Tick() only.
    bool manualTicks = false;
  };

  // The service's writer: capacity 10,000, batches of 100, 1-second ticks.
  BatchWriter(Flusher& flusher, platform::log::Logger& logger);
  BatchWriter(Flusher& flusher, platform::log::Logger& logger, Options options);
  ~BatchWriter() override;  // stops the worker if it still runs

  void Log(AuditEntry entry) override;
  // The writer stores nothing it could read back: empty results.
  Task<Result<AuditResult>> Query(Context& ctx, AuditQuery q) override;
  Task<Result<CostResult>> QueryCosts(Context& ctx, CostQuery q) override;
  void Start() override;
  void Stop() override;

  // Raises one timer tick at once (tests with manualTicks).
  void Tick();

  // Entries waiting in the queue (not yet taken into a batch).
  size_t Queued() const;
  // Whether Stop has raised the stop signal.
  bool StopRequested() const;

 private:
  void run();
  void flush();

  Flusher& flusher_;
  platform::log::Logger& logger_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Producers append to incoming_; the worker swaps it with its empty
  // draining_ vector and takes from there without the lock. queued_ counts
  // both, so the capacity bounds everything not yet in a batch.
  std::vector<AuditEntry> incoming_;
  size_t queued_ = 0;
  size_t wakeAt_ = 0;  // queued_ at which the worker wants waking; 0 = never
  bool stop_ = false;
  bool tick_ = false;

  // Worker-only state.
  std::vector<AuditEntry> draining_;
  size_t drainPos_ = 0;
  std::vector<AuditEntry> batch_;

  std::thread worker_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace ostrane::auditlog
