/*
 * Decodes protocol primitives from a growing buffer. The read methods first call Need, which runs
 * the fill function until enough bytes are there, then copy them out and move pos_ on.
 */
#include "platform/clickhouse/wire.h"

namespace ostrane::platform::clickhouse::wire {

Error Reader::Need(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (!fill_) {
      return Error("unexpected end of data");
    }
    // Reuses the buffer once everything in it is consumed. This and the fill may move the bytes,
    // so pointers from data() do not survive a call to Need.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (Error e = fill_(buf_); !e.ok()) {
      return e;
    }
  }
  return Error();
}

Error Reader::VarUInt(uint64_t& v) {
  v = 0;
  // Seven bits per byte, lowest first, in at most ten bytes: 0xAC 0x02 gives 44 + (2 << 7) = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    if (Error e = Need(1); !e.ok()) {
      return e;
    }
    const auto byte = static_cast<uint8_t>(buf_[pos_++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return Error();
    }
  }
  return Error("malformed VarUInt");
}

Error Reader::String(std::string& s) {
  uint64_t n = 0;
  if (Error e = VarUInt(n); !e.ok()) {
    return e;
  }
  // Checked before Need, which would otherwise buffer whatever length the peer claims.
  if (n > kMaxStringBytes) {
    return Error("string of " + std::to_string(n) + " bytes is too long");
  }
  if (Error e = Need(n); !e.ok()) {
    return e;
  }
  s.assign(buf_.data() + pos_, n);
  pos_ += n;
  return Error();
}

Error Reader::Bytes(void* out, size_t n) {
  if (Error e = Need(n); !e.ok()) {
    return e;
  }
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  return Error();
}

void Reader::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

}  // namespace ostrane::platform::clickhouse::wire
