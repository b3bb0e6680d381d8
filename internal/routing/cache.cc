/*
 * Keeps each tenant's active routing rules in memory and reloads them from the store when an entry
 * is missing or has reached its TTL. Reads and the background refresh thread both go through load,
 * which replaces the entry under mu_. The thread wakes once per TTL and reloads the tenants
 * already cached, so a tenant enters the cache through its first read. stopMu_ guards the stop
 * flag separately from the entries, and stopping is final.
 */
#include "internal/routing/cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "internal/routing/store.h"
#include "platform/log/log.h"

namespace ostrane::routing {

namespace log = platform::log;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kDefaultTTL(30);
constexpr std::chrono::seconds kRefreshDeadline(5);

}  // namespace

// A zero or negative ttl becomes 30 seconds. The injected clock governs entry age only; the
// refresh thread's ticks use steady_clock.
RuleCache::RuleCache(std::shared_ptr<RuleStore> store, std::chrono::nanoseconds ttl,
                     log::Logger& logger, Clock clock)
    : store_(std::move(store)),
      ttl_(ttl <= std::chrono::nanoseconds::zero() ? kDefaultTTL : ttl),
      logger_(logger),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

RuleCache::~RuleCache() { Stop(); }

Task<Result<Rules>> RuleCache::Get(Context& ctx, std::string_view tenantID) {
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(tenantID);
    if (it != entries_.end() && clock_() - it->second.loadedAt < ttl_) {
      co_return it->second.rules;
    }
  }
  // The shared lock must be released by now, since load takes mu_ exclusively and may suspend.
  co_return co_await load(ctx, std::string(tenantID));
}

Task<Result<Rules>> RuleCache::load(Context& ctx, std::string tenantID) {
  auto listed = co_await store_->ListActive(ctx, tenantID);
  if (!listed.ok()) {
    // A failed load leaves the old entry in place, with its old load time.
    logger_.Error("rule cache: failed to load rules",
                  {log::String("tenant_id", tenantID), log::Err(listed.error())});
    co_return listed.error();
  }
  auto rules = std::make_shared<const std::vector<RoutingRule>>(std::move(*listed));
  {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(tenantID, cacheEntry{rules, clock_()});
  }
  logger_.Debug(
      "rule cache: loaded rules",
      {log::String("tenant_id", tenantID), log::Int("count", static_cast<int64_t>(rules->size()))});
  co_return rules;
}

void RuleCache::Invalidate(std::string_view tenantID) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(tenantID);
  if (it != entries_.end()) {
    entries_.erase(it);
  }
}

void RuleCache::InvalidateAll() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

void RuleCache::Start() {
  std::lock_guard lock(stopMu_);
  if (refresher_.joinable() || stopped_) {
    return;
  }
  refresher_ = std::thread([this] { refreshLoop(); });
}

void RuleCache::RequestStop() {
  {
    std::lock_guard lock(stopMu_);
    // Set under stopMu_ so that the refresh thread can't miss the notification between testing the
    // flag and going to sleep.
    stopped_ = true;
  }
  stopCv_.notify_all();
}

void RuleCache::Stop() {
  RequestStop();
  // A thread can't join itself, hence the id check.
  if (refresher_.joinable() && refresher_.get_id() != std::this_thread::get_id()) {
    refresher_.join();
  }
}

void RuleCache::refreshLoop() {
  auto next = steady_clock::now() + ttl_;
  std::unique_lock lock(stopMu_);
  while (true) {
    if (stopCv_.wait_until(lock, next, [this] { return stopped_; })) {
      return;
    }
    // refreshAll locks stopMu_ for each tenant, so holding it here would deadlock.
    lock.unlock();
    refreshAll();
    lock.lock();
    // Ticks keep their period; a refresh longer than a period skips ticks.
    auto now = steady_clock::now();
    // With a 30 s TTL, a tick due at 30 whose refresh ends at 95 moves next through 60 and 90 to
    // 120.
    while (next <= now) {
      next += ttl_;
    }
  }
}

void RuleCache::refreshAll() {
  // Keys are copied first because load needs mu_ exclusively.
  std::vector<std::string> tenants;
  {
    std::shared_lock lock(mu_);
    tenants.reserve(entries_.size());
    for (const auto& [tenant, entry] : entries_) {
      tenants.push_back(tenant);
    }
  }
  for (std::string& tenant : tenants) {
    {
      std::lock_guard lock(stopMu_);
      if (stopped_) {
        return;
      }
    }
    // Each load on its own context, with its own deadline and no request,
    // driven by a private event loop on this thread; the store's blocking
    // work runs on the database pool's threads. Failures are logged by load.
    Context ctx;
    ctx.SetDeadline(Context::Clock::now() + kRefreshDeadline);
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [](RuleCache* self, Context& ctx, std::string tenant) -> Task<void> {
          (void)co_await self->load(ctx, std::move(tenant));
        }(this, ctx, std::move(tenant)),
        [this](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              logger_.Error("rule cache: refresh failed", {log::Err(ex.what())});
            } catch (...) {
              logger_.Error("rule cache: refresh failed");
            }
          }
        });
    // Blocks until this tenant's load finishes, which keeps ctx alive for the coroutine that
    // refers to it.
    ioc.run();
  }
}

}  // namespace ostrane::routing
