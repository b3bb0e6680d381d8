// Line splitting over a streamed body.

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/httpclient/client.h"

namespace ostrane::platform::httpclient {

namespace {
// Events are a few hundred bytes and thousands of streams may be open at
// once: start small, and grow while reads keep filling the buffer (events
// arriving in bursts), so that a burst still takes one read.
constexpr size_t kInitialBuffer = 1024;
constexpr size_t kBurstBuffer = 16 * 1024;
}  // namespace

LineScanner::LineScanner(StreamResponse& body, size_t max_line)
    : body_(&body), max_line_(max_line) {
  body.ExpectSmallPieces();
}

LineScanner::LineScanner(PieceReader read, size_t max_line)
    : read_(std::move(read)), max_line_(max_line) {}

Task<Result<size_t>> LineScanner::Fill(char* p, size_t n) {
  if (body_ != nullptr) {
    co_return co_await body_->Read(p, n);
  }
  while (piece_pos_ == piece_.size()) {
    auto more = co_await read_(piece_);
    piece_pos_ = 0;
    if (!more.ok()) {
      piece_.clear();
      co_return more.error();
    }
    if (!*more) {
      piece_.clear();
      co_return size_t{0};
    }
  }
  size_t k = std::min(n, piece_.size() - piece_pos_);
  std::memcpy(p, piece_.data() + piece_pos_, k);
  piece_pos_ += k;
  co_return k;
}

LineScanner::Found LineScanner::TakeLine() {
  const char* start = buf_.get() + pos_;
  size_t avail = end_ - pos_;
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a bounded search, no string
  const void* nl = avail > 0 ? std::memchr(start, '\n', avail) : nullptr;
  if (nl == nullptr) {
    return Found::kNone;
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
  if (len + 1 > max_line_) {
    return Found::kTooLong;
  }
  pos_ += len + 1;
  if (len > 0 && start[len - 1] == '\r') {
    --len;
  }
  line_ = std::string_view(start, len);
  return Found::kLine;
}

bool LineScanner::TryNext() { return err_.ok() && TakeLine() == Found::kLine; }

Task<bool> LineScanner::Next() {
  line_ = {};
  if (!err_.ok()) {
    co_return false;
  }
  for (;;) {
    if (Found f = TakeLine(); f != Found::kNone) {
      if (f == Found::kTooLong) {
        err_ = Error("bufio.Scanner: token too long");
        co_return false;
      }
      co_return true;
    }
    const char* start = buf_.get() + pos_;
    size_t avail = end_ - pos_;
    // No line end in sight: the line, with the end still to come, is too long.
    if (avail >= max_line_) {
      err_ = Error("bufio.Scanner: token too long");
      co_return false;
    }
    if (eof_) {
      if (avail == 0) {
        co_return false;
      }
      pos_ = end_;
      if (start[avail - 1] == '\r') {
        --avail;
      }
      line_ = std::string_view(start, avail);
      co_return true;
    }
    // Room to read into: start over when everything was consumed, move the
    // partial line to the front, or grow (never past the line limit).
    if (avail == 0) {
      pos_ = end_ = 0;
      // Grow while reads keep filling the buffer, or at once when more has
      // already been received than fits: a burst that arrived in one read
      // then leaves in one write.
      const size_t received = body_ != nullptr ? body_->Received() : 0;
      if ((filled_ || received > cap_) && cap_ < kBurstBuffer && cap_ < max_line_) {
        size_t cap =
            std::min({std::max({cap_ * 2, received, kInitialBuffer}), kBurstBuffer, max_line_});
        buf_.reset(new char[cap]);
        cap_ = cap;
      }
    }
    if (end_ == cap_) {
      if (pos_ > 0) {
        std::memmove(buf_.get(), start, avail);
        pos_ = 0;
        end_ = avail;
      } else {
        size_t cap = std::max<size_t>(1, std::min(max_line_, std::max(kInitialBuffer, cap_ * 2)));
        std::unique_ptr<char[]> grown(new char[cap]);
        if (avail > 0) {
          std::memcpy(grown.get(), start, avail);
        }
        buf_ = std::move(grown);
        cap_ = cap;
        pos_ = 0;
        end_ = avail;
      }
    }
    auto got = co_await Fill(buf_.get() + end_, cap_ - end_);
    if (!got.ok()) {
      err_ = got.error();
      co_return false;
    }
    if (*got == 0) {
      eof_ = true;
      continue;
    }
    filled_ = end_ + *got == cap_;
    end_ += *got;
  }
}

}  // namespace ostrane::platform::httpclient
