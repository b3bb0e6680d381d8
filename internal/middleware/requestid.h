#pragma once
// Request identity: every request carries an ID, taken from the client's
// X-Request-Id header when present, else a fresh UUID version 7. The ID goes
// into the request context and onto the response before the rest of the
// chain runs, so error answers carry it too.

#include <array>
#include <cstdint>
#include <string>

#include "platform/http/http.h"

namespace ostrane::middleware {

// Middleware: see above. The returned handler refers to `next`'s copy it
// holds; keep it alive while requests run (as the router does).
platform::http::Handler RequestID(platform::http::Handler next);

// Time-ordered UUIDs (version 7): 48-bit Unix milliseconds, version 7, then
// 74 bits that are random for the first ID of a millisecond and incremented
// by a random step for later IDs of the same millisecond, so one generator's
// IDs strictly increase. If the clock steps back, the last millisecond is
// kept.
//
// Thread-safety: one generator per thread; NewUUIDv7() uses a thread-local one.
class UUIDv7Generator {
 public:
  // Seeds from the operating system's random source.
  UUIDv7Generator();
  // Deterministic seed, for tests.
  explicit UUIDv7Generator(uint64_t seed);

  // The 16 bytes of the next UUID for the given Unix time in milliseconds.
  std::array<uint8_t, 16> NextBytes(int64_t unix_ms);
  // Canonical lower-case form, 36 characters with hyphens.
  std::string Next(int64_t unix_ms);

  // The UUID with this millisecond and 12-bit rand_a, and random low bits.
  std::array<uint8_t, 16> BytesWith(uint64_t unix_ms, uint64_t rand_a);

  uint64_t Rand();

 private:
  uint64_t s_[4];
  int64_t last_ms_ = -1;
  uint64_t rand_a_ = 0;  // 12 bits
  uint64_t rand_b_ = 0;  // 62 bits
};

// A new UUIDv7 for the current time, in canonical form. The millisecond
// and rand_a come from one counter shared by every thread, so IDs made one
// after another sort in that order whichever threads make them (within a
// millisecond too); the 62 low bits are random.
std::string NewUUIDv7();

// Formats 16 bytes in the canonical 8-4-4-4-12 lower-case hex form.
std::string FormatUUID(const std::array<uint8_t, 16>& b);

}  // namespace ostrane::middleware
