// Sustained insert rate of the audit writer into a real ClickHouse: one
// producer keeps the writer's queue topped up (never dropping), the writer
// inserts in batches of the given size, and the rows acknowledged by the
// server are counted over a fixed window after a warm-up.
//
//   bench_audit_insert DSN SECONDS BATCH...
// prints one line per batch size: RESULT batch=N rows_per_s=R inserts_per_s=I failed=F
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/auditlog/batch_writer.h"
#include "internal/auditlog/clickhouse_logger.h"
#include "platform/clickhouse/clickhouse.h"
#include "platform/log/log.h"

namespace {

using namespace ostrane;
using Clock = std::chrono::steady_clock;

// Counts what the store acknowledged.
class Counting : public auditlog::Flusher {
 public:
  // The wrapped store is held by reference and must outlive this object. In main, the store is
  // created before the loop and destroyed after it.
  explicit Counting(auditlog::Flusher& inner) : inner_(inner) {}
  // Passes the batch on and hands the store's own result back unchanged, so the writer sees the
  // same outcome as it would without the counter. Rows of a failed batch are not added to `rows`.
  Error InsertBatch(Context& ctx, const std::vector<auditlog::AuditEntry>& entries) override {
    Error e = inner_.InsertBatch(ctx, entries);
    if (e.ok()) {
      rows += entries.size();
      inserts++;
    } else {
      failed++;
    }
    return e;
  }
  // Atomic because main reads them while the writer is still inserting.
  std::atomic<uint64_t> rows{0}, inserts{0}, failed{0};

 private:
  auditlog::Flusher& inner_;
};

// Builds one plausible row. The same `i` gives the same row apart from the timestamp; i = 9 gives
// "tenant-1" and "user-9".
auditlog::AuditEntry Sample(uint64_t i) {
  auditlog::AuditEntry e;
  char id[40];
  // The fixed prefix, four hex digits and twelve hex digits make 36 characters, which fits the
  // 40-byte buffer with its terminator.
  std::snprintf(id, sizeof(id), "01940c5e-8f3a-7b2c-%04x-%012llx", static_cast<unsigned>(i % 65536),
                static_cast<unsigned long long>(i));
  e.RequestID = id;
  e.TenantID = "tenant-" + std::to_string(i % 8);
  e.UserID = "user-" + std::to_string(i % 1000);
  e.Timestamp = std::chrono::system_clock::now();
  e.ModelRequested = "gpt-4o-mini";
  e.ModelUsed = "gpt-4o-mini-2024-07-18";
  e.Provider = "openai";
  e.Department = "Juridique";
  e.UserRole = "user";
  e.PromptHash = std::string(64, 'a');
  e.ResponseHash = std::string(64, 'b');
  e.PromptAnonymized = std::string(120, 'c');
  e.SensitivityLevel = "none";
  e.TokenInput = 9;
  e.TokenOutput = 3;
  e.TokenTotal = 12;
  e.CostUSD = 1.8e-6;
  e.LatencyMs = 1;
  e.Status = "ok";
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DSN SECONDS BATCH...\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  const double seconds = std::atof(argv[2]);
  auto& quiet = platform::log::Logger::Discard();
  auto store = auditlog::NewClickHouseLogger(dsn, 4, 5, quiet);
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  if (Error e = (*store)->ApplyDDLText(auditlog::kAuditLogsDDL); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  // Each batch size gets its own counter and writer, so counts start at zero and no queued rows
  // carry over. The store and its table are shared by all sizes.
  for (int a = 3; a < argc; ++a) {
    const size_t batch = static_cast<size_t>(std::atol(argv[a]));
    Counting counting(**store);
    auditlog::BatchWriter::Options o;
    o.batchSize = batch;
    // Keeps at least four batches of room, so the queue can refill while one is being inserted:
    // batch 1000 gives 10000, batch 5000 gives 20000.
    o.capacity = std::max<size_t>(10000, 4 * batch);
    auditlog::BatchWriter writer(counting, quiet, o);
    writer.Start();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      uint64_t i = 0;
      // Built once and copied per row, so that formatting fields doesn't hold the producer back.
      const auditlog::AuditEntry base = Sample(0);
      while (!stop.load(std::memory_order_relaxed)) {
        // This thread is the only one that logs, so the queue can't grow between this check and
        // Log. With a capacity of 10000, it adds a row only while at most 9998 are queued.
        if (writer.Queued() + 1 >= o.capacity) {
          std::this_thread::yield();
          continue;
        }
        auditlog::AuditEntry e = base;
        // Only the tail of the ID changes from row to row.
        e.RequestID.replace(e.RequestID.size() - 12, 12, std::to_string(1000000000000 + i++));
        writer.Log(std::move(e));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // warm-up
    const uint64_t rows0 = counting.rows, inserts0 = counting.inserts;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t rows1 = counting.rows, inserts1 = counting.inserts;
    // Uses the measured time, since a sleep can last longer than asked.
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    // The producer uses the writer by reference, so it must have ended before the writer is
    // stopped and destroyed.
    stop = true;
    producer.join();
    writer.Stop();
    // The rates cover only the window: 50000 more rows in 10 s print as 5000. `failed` covers the
    // whole run, warm-up and shutdown included.
    std::printf("RESULT batch=%zu rows_per_s=%.0f inserts_per_s=%.1f failed=%llu\n", batch,
                (rows1 - rows0) / dt, (inserts1 - inserts0) / dt,
                static_cast<unsigned long long>(counting.failed.load()));
    std::fflush(stdout);
  }
  return 0;
}
