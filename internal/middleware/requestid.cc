#include "internal/middleware/requestid.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <random>

#include "internal/middleware/context.h"

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

constexpr uint64_t kRandBMask = (uint64_t{1} << 62) - 1;

std::array<uint8_t, 16> Layout(uint64_t unix_ms, uint64_t rand_a, uint64_t rand_b) {
  const uint64_t ms = unix_ms & 0xffffffffffffULL;
  const uint64_t hi = (ms << 16) | (uint64_t{7} << 12) | rand_a;
  const uint64_t lo = (uint64_t{2} << 62) | rand_b;
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return b;
}

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

Task<void> ServeRequestID(const Handler& next, Request& req, ResponseWriter& w) {
  std::string_view given = req.headers.Get("X-Request-Id");
  std::string id = given.empty() ? NewUUIDv7() : std::string(given);
  w.header().Set("X-Request-Id", id);
  withRequestID(req.ctx, std::move(id));
  co_await next(req, w);
}

}  // namespace

UUIDv7Generator::UUIDv7Generator() {
  uint64_t seed[4];
  ssize_t n = getrandom(seed, sizeof(seed), 0);
  if (n != static_cast<ssize_t>(sizeof(seed))) {
    // No kernel random source: IDs need uniqueness, not secrecy.
    std::random_device rd;
    uint64_t x = (uint64_t{rd()} << 32) ^ rd() ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (uint64_t& s : seed) {
      s = SplitMix64(x);
    }
  }
  for (int i = 0; i < 4; ++i) {
    s_[i] = seed[i];
  }
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) {
    s_[0] = 1;
  }
}

UUIDv7Generator::UUIDv7Generator(uint64_t seed) {
  for (uint64_t& s : s_) {
    s = SplitMix64(seed);
  }
}

// xoshiro256**
uint64_t UUIDv7Generator::Rand() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

std::array<uint8_t, 16> UUIDv7Generator::NextBytes(int64_t unix_ms) {
  if (unix_ms > last_ms_) {
    last_ms_ = unix_ms;
    uint64_t r = Rand();
    rand_a_ = r >> 52;
    rand_b_ = Rand() & kRandBMask;
  } else {
    // Same millisecond (or the clock stepped back): count up from the last
    // ID by a random step so the order holds and the bits stay unguessable.
    rand_b_ += (Rand() >> 32) + 1;
    if (rand_b_ > kRandBMask) {
      rand_b_ &= kRandBMask;
      if (++rand_a_ > 0xfff) {
        // 74 bits exhausted: borrow the next millisecond.
        ++last_ms_;
        rand_a_ = Rand() >> 52;
        rand_b_ = Rand() & kRandBMask;
      }
    }
  }
  return Layout(static_cast<uint64_t>(last_ms_), rand_a_, rand_b_);
}

std::array<uint8_t, 16> UUIDv7Generator::BytesWith(uint64_t unix_ms, uint64_t rand_a) {
  return Layout(unix_ms, rand_a & 0xfff, Rand() & kRandBMask);
}

std::string UUIDv7Generator::Next(int64_t unix_ms) { return FormatUUID(NextBytes(unix_ms)); }

std::string FormatUUID(const std::array<uint8_t, 16>& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      ++pos;  // keep the hyphen
    }
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 15];
  }
  return out;
}

std::string NewUUIDv7() {
  // (millisecond << 12) | rand_a of the last ID made by any thread. A new
  // millisecond starts rand_a at a random point of its lower half, leaving
  // 2,048 or more IDs before one borrows the next millisecond; a clock that
  // steps back keeps the last one.
  static std::atomic<uint64_t> last{0};
  thread_local UUIDv7Generator gen;
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  const uint64_t floor = ms << 12;
  uint64_t cur = last.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = cur >= floor ? cur + 1 : floor | (gen.Rand() >> 53);
  } while (!last.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return FormatUUID(gen.BytesWith(next >> 12, next & 0xfff));
}

Handler RequestID(Handler next) {
  return [next = std::move(next)](Request& req, ResponseWriter& w) {
    return ServeRequestID(next, req, w);
  };
}

}  // namespace ostrane::middleware
