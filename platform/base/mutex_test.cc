#include "platform/base/mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace ostrane::platform {
namespace {

// Excludes: increments from several threads are none of them lost, and a
// held mutex cannot be taken again.
TEST(MutexTest, ExcludesOtherThreads) {
  Mutex mu;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        std::lock_guard<Mutex> lock(mu);
        ++counter;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 400000);

  std::unique_lock<Mutex> held(mu);
  bool taken = true;
  std::thread([&] { taken = mu.try_lock(); }).join();
  EXPECT_FALSE(taken);
  held.unlock();
  std::thread([&] {
    taken = mu.try_lock();
    if (taken) {
      mu.unlock();
    }
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace ostrane::platform
