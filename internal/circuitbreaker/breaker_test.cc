/*
 * Drives a breaker with a threshold of 5 and a 60 s open period through its states, using a clock
 * that moves only when a test advances it. The fixture's Fail helper sends admitted requests that
 * fail, and the tests then read the outcome through Allow, Status and Statuses. One test calls
 * Allow from many threads; the last ones check the JSON form of a status.
 */
#include "internal/circuitbreaker/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::circuitbreaker {
namespace {

using namespace std::chrono_literals;

// Both clocks move together when the test advances time.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return mono_; }
  std::chrono::system_clock::time_point WallNow() const override { return wall_; }
  void Advance(std::chrono::steady_clock::duration d) {
    // Neither field is locked, so time may be advanced only while no other thread uses the
    // breaker.
    mono_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::chrono::steady_clock::time_point mono_{1000h};
  // 2026-01-05T09:30:00.250Z: a fraction that must not show.
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1767605400) + 250ms};
};

class BreakerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared after clock_, because members are initialized in order and the breaker takes the
  // clock in its constructor.
  Breaker b_{5, 60s, clock_};

  // Each failure must first be admitted, so n cannot run past the opening: on a new breaker a
  // sixth round would fail at Allow. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void Fail(int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(b_.Allow("ollama"));
      b_.Failure("ollama");
    }
  }
  std::string JSON(const Status& s) {
    platform::json::Writer w;
    WriteStatusJSON(w, s);
    return w.str();
  }
};

TEST(StateTest, String) {
  EXPECT_EQ(String(State::kClosed), "closed");
  EXPECT_EQ(String(State::kOpen), "open");
  EXPECT_EQ(String(State::kHalfOpen), "half_open");
  EXPECT_EQ(String(static_cast<State>(7)), "unknown");
}

TEST_F(BreakerTest, SuccessResetsCountAndFifthConsecutiveFailureOpens) {
  Fail(4);
  EXPECT_EQ(b_.Status("ollama").State, "closed");
  EXPECT_EQ(b_.Status("ollama").Failures, 4);
  ASSERT_TRUE(b_.Allow("ollama"));
  b_.Success("ollama");
  Status s = b_.Status("ollama");
  EXPECT_EQ(s.State, "closed");
  EXPECT_EQ(s.Failures, 0);

  // Eight failures in total by now, but only four since the success, so the circuit stays closed.
  Fail(4);
  EXPECT_EQ(b_.Status("ollama").State, "closed");
  Fail(1);
  s = b_.Status("ollama");
  EXPECT_EQ(s.State, "open");
  EXPECT_EQ(s.Failures, 5);
  EXPECT_EQ(s.OpenedAt, platform::json::FormatRFC3339Seconds(clock_->WallNow(), false));
  EXPECT_FALSE(b_.Allow("ollama"));
  // Other providers are independent.
  EXPECT_TRUE(b_.Allow("openai"));
}

TEST_F(BreakerTest, OneProbeAfterOpenPeriod) {
  Fail(5);
  clock_->Advance(59s);
  EXPECT_FALSE(b_.Allow("ollama"));
  EXPECT_EQ(b_.Status("ollama").State, "open");
  // 59 s + 1 s is exactly the open period, which already counts as expired.
  clock_->Advance(1s);
  EXPECT_TRUE(b_.Allow("ollama"));
  EXPECT_EQ(b_.Status("ollama").State, "half_open");
  // The probe has not reported yet, so further requests are refused.
  EXPECT_FALSE(b_.Allow("ollama"));
  EXPECT_FALSE(b_.Allow("ollama"));
  b_.Success("ollama");
  Status s = b_.Status("ollama");
  EXPECT_EQ(s.State, "closed");
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(s.OpenedAt, "");
  EXPECT_TRUE(b_.Allow("ollama"));
}

TEST_F(BreakerTest, ConcurrentAllowAdmitsExactlyOneProbe) {
  Fail(5);
  clock_->Advance(60s);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  // 1600 calls compete for one probe slot. No thread reports an outcome, so the slot is never
  // freed and the total must be 1 however the threads interleave.
  for (int i = 0; i < 16; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; j++) {
        if (b_.Allow("ollama")) {
          admitted++;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(b_.Status("ollama").State, "half_open");
}

TEST_F(BreakerTest, FailedProbeStartsNewOpenPeriod) {
  Fail(5);
  std::string first = b_.Status("ollama").OpenedAt;
  clock_->Advance(60s);
  ASSERT_TRUE(b_.Allow("ollama"));
  b_.Failure("ollama");
  Status s = b_.Status("ollama");
  EXPECT_EQ(s.State, "open");
  // The failed probe adds one to the 5 that opened the circuit; a single failure is enough to
  // reopen it.
  EXPECT_EQ(s.Failures, 6);
  // The texts are precise to the second, and the openings are 60 s apart, so they must differ.
  EXPECT_NE(s.OpenedAt, first);
  EXPECT_EQ(s.OpenedAt, platform::json::FormatRFC3339Seconds(clock_->WallNow(), false));
  clock_->Advance(59s);
  EXPECT_FALSE(b_.Allow("ollama"));
  clock_->Advance(1s);
  ASSERT_TRUE(b_.Allow("ollama"));
  b_.Failure("ollama");
  EXPECT_EQ(b_.Status("ollama").Failures, 7);
}

// Requests admitted while closed may report after the circuit opened.
TEST_F(BreakerTest, LateOutcomesWhileOpen) {
  Fail(4);
  ASSERT_TRUE(b_.Allow("ollama"));  // slow request, still running
  // The fifth failure opens the circuit while the slow request is still out.
  Fail(1);
  std::string opened = b_.Status("ollama").OpenedAt;
  clock_->Advance(10s);
  b_.Failure("ollama");
  Status s = b_.Status("ollama");
  EXPECT_EQ(s.State, "open");
  // The late failure is not counted, and it does not move the opening time either.
  EXPECT_EQ(s.Failures, 5);
  EXPECT_EQ(s.OpenedAt, opened);
  // Its open period still ends 60 s after the opening, not after the late failure.
  clock_->Advance(50s);
  // 10 s + 50 s since the opening: the probe is due.
  EXPECT_TRUE(b_.Allow("ollama"));
  b_.Failure("ollama");

  // A late success closes the circuit whatever its state.
  ASSERT_EQ(b_.Status("ollama").State, "open");
  // The failed probe has just reopened the circuit and no time has passed, so this success arrives
  // in the middle of an open period.
  b_.Success("ollama");
  EXPECT_EQ(b_.Status("ollama").State, "closed");
  EXPECT_EQ(b_.Status("ollama").Failures, 0);
}

TEST_F(BreakerTest, StatusOfUnseenNameCreatesClosedEntry) {
  // Listing adds no entry, whereas asking for one provider's status does.
  EXPECT_TRUE(b_.Statuses().empty());
  Status s = b_.Status("mistral");
  EXPECT_EQ(s.Provider, "mistral");
  EXPECT_EQ(s.State, "closed");
  EXPECT_EQ(s.Failures, 0);
  EXPECT_EQ(JSON(s), R"({"provider":"mistral","state":"closed","failures":0})");
  auto all = b_.Statuses();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Provider, "mistral");
}

TEST_F(BreakerTest, OpenStatusJSONCarriesOpenedAtToTheSecond) {
  Fail(5);
  // Called only to create a closed entry beside the open one.
  b_.Status("openai");
  auto all = b_.Statuses();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& s : all) {
    if (s.Provider == "openai") {
      EXPECT_EQ(JSON(s), R"({"provider":"openai","state":"closed","failures":0})");
    } else {
      std::string opened = platform::json::FormatRFC3339Seconds(clock_->WallNow(), false);
      // To the second: "YYYY-MM-DDThh:mm:ss" then "Z" or "+hh:mm".
      ASSERT_GE(opened.size(), 20u) << opened;
      EXPECT_EQ(opened[10], 'T') << opened;
      EXPECT_EQ(opened.find('.'), std::string::npos) << opened;
      // Date and time take 19 characters; "Z" makes 20 and an offset such as "+02:00" makes 25.
      // Which one appears depends on the local zone of the machine.
      EXPECT_TRUE(opened.size() == 20 ? opened[19] == 'Z' : opened.size() == 25) << opened;
      EXPECT_EQ(JSON(s), R"({"provider":"ollama","state":"open","failures":5,"opened_at":")" +
                             opened + "\"}");
    }
  }
}

}  // namespace
}  // namespace ostrane::circuitbreaker
