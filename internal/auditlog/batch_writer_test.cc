/*
 * Drives a real BatchWriter against a flusher that records each batch's request ids and can block
 * inserts or fail a chosen one. Most tests switch the timer off, so a partial batch moves only
 * when the test calls Tick or Stop, and batch contents become predictable. The tests wait on the
 * flusher's counters instead of sleeping: one counts inserts that have begun, the other those that
 * have finished. Log output goes to a capturing sink, where the drop warning and the insert error
 * are checked as text.
 */
#include "internal/auditlog/batch_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace ostrane::auditlog {
namespace {

using std::chrono::seconds;

// Records every batch; can hold inserts at a gate and fail chosen calls.
class FakeFlusher : public Flusher {
 public:
  // Runs on the writer's worker thread. The deadline and entered_ are recorded before the gate and
  // the batch after it, so WaitEntered can see an insert that is still held while WaitBatches
  // cannot.
  Error InsertBatch(Context& ctx, const std::vector<AuditEntry>& entries) override {
    std::unique_lock lock(mu_);
    deadlines_.push_back(ctx.deadline());
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    // The index is read before the push, so calls count from zero: FailCall(0) fails the first
    // insert. A failing call still records its batch.
    const size_t call = batches_.size();
    std::vector<std::string> ids;
    for (const AuditEntry& e : entries) {
      ids.push_back(e.RequestID);
    }
    batches_.push_back(std::move(ids));
    cv_.notify_all();
    if (failCall_ && *failCall_ == call) {
      return Error("clickhouse: connection refused");
    }
    return Error();
  }

  // The gate stops inserts that reach the wait after this point. The wait gives up mu_, so the
  // test can still read the records or call Release meanwhile.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void FailCall(size_t n) {
    std::lock_guard lock(mu_);
    failCall_ = n;
  }
  // Waits (bounded, in case of a fault) until `n` inserts have completed.
  bool WaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return batches_.size() >= n; });
  }
  bool WaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return entered_ >= n; });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::optional<Context::Clock::time_point>> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t entered_ = 0;
  std::optional<size_t> failCall_;
  std::vector<std::vector<std::string>> batches_;
  // Filled on entry, so it is one longer than batches_ while an insert is held.
  std::vector<std::optional<Context::Clock::time_point>> deadlines_;
};

// The number in RequestID is what the tests use to tell entries apart and to check their order.
AuditEntry Entry(int i) {
  AuditEntry e;
  e.RequestID = "req-" + std::to_string(i);
  e.TenantID = "t";
  return e;
}

BatchWriter::Options Manual() {
  BatchWriter::Options o;
  o.manualTicks = true;
  return o;
}

class BatchWriterTest : public ::testing::Test {
 protected:
  // Must stay above logger_, whose initialiser takes this sink. Each test's writer is a local, so
  // it is gone before these members are.
  platform::log::CapturingSink cap_;
  platform::log::Logger logger_{platform::log::Level::kDebug, platform::log::Format::kJSON,
                                cap_.sink()};
  FakeFlusher flusher_;
};

// 100 entries equal the default batchSize, and no Tick is ever raised, so only the count can
// trigger this insert.
TEST_F(BatchWriterTest, FullBatchIsInsertedWithoutWaitingForATick) {
  BatchWriter w(flusher_, logger_, Manual());
  w.Start();
  for (int i = 0; i < 100; ++i) {
    w.Log(Entry(i));
  }
  ASSERT_TRUE(flusher_.WaitBatches(1));
  auto batches = flusher_.Batches();
  ASSERT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[0].front(), "req-0");
  EXPECT_EQ(batches[0].back(), "req-99");
  // Each insert has its own deadline of about five seconds from now.
  auto deadline = flusher_.Deadlines()[0];
  ASSERT_TRUE(deadline.has_value());
  // The check asks for three seconds, not five, which leaves two for a slow machine between the
  // insert and this line.
  EXPECT_GT(*deadline, Context::Clock::now() + seconds(3));
  w.Stop();
  EXPECT_EQ(flusher_.Batches().size(), 1u) << "nothing left for the final flush";
}

TEST_F(BatchWriterTest, PartialBatchWaitsForTheTick) {
  BatchWriter w(flusher_, logger_, Manual());
  w.Start();
  for (int i = 0; i < 3; ++i) {
    w.Log(Entry(i));
  }
  // Entries of a partial batch still count as queued until a tick lets the worker take them.
  EXPECT_EQ(w.Queued(), 3u);
  EXPECT_TRUE(flusher_.Batches().empty());
  w.Tick();
  ASSERT_TRUE(flusher_.WaitBatches(1));
  EXPECT_EQ(flusher_.Batches()[0], (std::vector<std::string>{"req-0", "req-1", "req-2"}));
  // An empty tick inserts nothing.
  w.Tick();
  // Whichever tick picks this entry up, the second batch holds it alone. Had the empty tick
  // inserted something, batch 1 would be an empty list.
  w.Log(Entry(3));
  w.Tick();
  ASSERT_TRUE(flusher_.WaitBatches(2));
  EXPECT_EQ(flusher_.Batches()[1], (std::vector<std::string>{"req-3"}));
  w.Stop();
}

TEST_F(BatchWriterTest, LoneRecordIsWrittenByTheRealTimer) {
  BatchWriter w(flusher_, logger_);  // the service's settings: 1-second ticks
  w.Start();
  w.Log(Entry(1));
  ASSERT_TRUE(flusher_.WaitBatches(1));
  EXPECT_EQ(flusher_.Batches()[0], (std::vector<std::string>{"req-1"}));
  w.Stop();
}

TEST_F(BatchWriterTest, FullQueueDropsWithOneWarning) {
  BatchWriter w(flusher_, logger_, Manual());
  w.Start();
  // The gate closes before the first entry, so the worker is sure to block on the first full
  // batch.
  flusher_.Hold();
  for (int i = 0; i < 100; ++i) {
    w.Log(Entry(i));
  }
  ASSERT_TRUE(flusher_.WaitEntered(1));  // the worker is stuck in a slow insert
  // The 100 entries in the held batch no longer count against the capacity, so exactly 10,000 more
  // (100 to 10099) fit without a drop.
  for (int i = 100; i < 10100; ++i) {
    w.Log(Entry(i));
  }
  EXPECT_EQ(w.Queued(), 10000u);
  EXPECT_FALSE(cap_.Contains("entry dropped"));

  w.Log(Entry(424242));  // returns at once: nothing waits for the insert
  auto lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"audit log channel full — entry dropped")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("request_id":"req-424242")"), std::string::npos);

  flusher_.Release();
  w.Stop();
  size_t total = 0;
  for (const auto& b : flusher_.Batches()) {
    total += b.size();
    for (const auto& id : b) {
      EXPECT_NE(id, "req-424242");
    }
  }
  // 100 from the held batch plus 10,000 from the full queue; the dropped entry is missing.
  EXPECT_EQ(total, 10100u);
}

TEST_F(BatchWriterTest, StopDrainsEverythingQueuedIntoOneFinalInsert) {
  BatchWriter w(flusher_, logger_, Manual());
  w.Start();
  flusher_.Hold();
  for (int i = 0; i < 100; ++i) {
    w.Log(Entry(i));
  }
  ASSERT_TRUE(flusher_.WaitEntered(1));
  for (int i = 100; i < 350; ++i) {
    w.Log(Entry(i));
  }
  // Stop cannot return while the insert is held, so calling it on this thread would block before
  // Release is reached.
  std::thread stopper([&] { w.Stop(); });
  // The stop signal must be up before the gate opens. Otherwise the worker could take the 250
  // waiting entries as ordinary batches of 100 first.
  while (!w.StopRequested()) {
    std::this_thread::yield();
  }
  flusher_.Release();
  stopper.join();  // Stop returned: every entry has been handed over
  auto batches = flusher_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 100u);
  ASSERT_EQ(batches[1].size(), 250u) << "beyond the batch size, in one insert";
  EXPECT_EQ(batches[1].front(), "req-100");
  EXPECT_EQ(batches[1].back(), "req-349");
  // Entries logged after the final drain are never written.
  w.Log(Entry(999));
  EXPECT_EQ(flusher_.Batches().size(), 2u);
}

TEST_F(BatchWriterTest, FailedBatchIsLoggedWithItsCountAndNotRetried) {
  BatchWriter w(flusher_, logger_, Manual());
  w.Start();
  flusher_.FailCall(0);
  for (int i = 0; i < 37; ++i) {
    w.Log(Entry(i));
  }
  w.Tick();
  ASSERT_TRUE(flusher_.WaitBatches(1));
  // The first batch is already recorded, so this entry cannot join it. A retry would show up as
  // the 37 old ids in the second batch.
  w.Log(Entry(37));
  w.Tick();
  ASSERT_TRUE(flusher_.WaitBatches(2));
  w.Stop();
  auto batches = flusher_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 37u);
  EXPECT_EQ(batches[1], (std::vector<std::string>{"req-37"}));
  // Read after Stop, because the flusher records a batch before the worker gets the error back and
  // logs it.
  auto lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[0].find(
          R"("msg":"audit log batch insert failed","error":"clickhouse: connection refused","count":37)"),
      std::string::npos)
      << lines[0];
}

// 4,000 entries stay below the capacity of 10,000, so none can be dropped however slow the worker
// is.
TEST_F(BatchWriterTest, ConcurrentProducersLoseNothing) {
  BatchWriter w(flusher_, logger_, Manual());
  w.Start();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&w, t] {
      for (int i = 0; i < 1000; ++i) {
        // Ids do not overlap between threads: thread 2 at i = 5 logs 2005, and the range is 0 to
        // 3999.
        w.Log(Entry(t * 1000 + i));
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  w.Stop();
  std::vector<bool> seen(4000);
  const auto batches = flusher_.Batches();
  for (size_t i = 0; i < batches.size(); ++i) {
    const auto& b = batches[i];
    if (i + 1 < batches.size()) {
      EXPECT_EQ(b.size(), 100u) << "only the final flush differs from the batch size";
    }
    for (const auto& id : b) {
      // Skips the four characters of "req-" to get the number back.
      seen[std::stoi(id.substr(4))] = true;
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_TRUE(seen[i]) << i;
  }
}

using platform::http::Await;

// The writer is never started: its queries need no worker thread.
TEST_F(BatchWriterTest, QueriesOnTheWriterAloneAreEmpty) {
  BatchWriter w(flusher_, logger_, Manual());
  Context ctx;
  AuditQuery q;
  q.TenantID = "t";
  Result<AuditResult> logs = Await(w.Query(ctx, q));
  Result<CostResult> costs = Await(w.QueryCosts(ctx, CostQuery{}));
  ASSERT_TRUE(logs.ok() && costs.ok());
  std::string out;
  AppendAuditResultJSON(out, *logs);
  EXPECT_EQ(out, R"({"Data":null,"Total":0})");
  EXPECT_TRUE(costs->Data.empty());
}

}  // namespace
}  // namespace ostrane::auditlog
