// Line splitting over a streamed body.

#include <cstring>
#include <utility>

#include "platform/httpclient/client.h"

namespace ostrane::platform::httpclient {

LineScanner::LineScanner(StreamResponse& body, size_t max_line)
    : read_([&body](std::string& out) { return body.ReadSome(out); }), max_line_(max_line) {}

LineScanner::LineScanner(PieceReader read, size_t max_line)
    : read_(std::move(read)), max_line_(max_line) {}

bool LineScanner::HasBufferedLine() const {
  return err_.ok() && std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_) != nullptr;
}

Task<bool> LineScanner::Next() {
  line_ = {};
  if (!err_.ok()) {
    co_return false;
  }
  for (;;) {
    const char* start = buf_.data() + pos_;
    size_t avail = buf_.size() - pos_;
    if (const void* nl = std::memchr(start, '\n', avail); nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      if (len + 1 > max_line_) {
        err_ = Error("bufio.Scanner: token too long");
        co_return false;
      }
      pos_ += len + 1;
      if (len > 0 && start[len - 1] == '\r') {
        --len;
      }
      line_ = std::string_view(start, len);
      co_return true;
    }
    // No line end in sight: the line, with the end still to come, is too long.
    if (avail >= max_line_) {
      err_ = Error("bufio.Scanner: token too long");
      co_return false;
    }
    if (eof_) {
      if (avail == 0) {
        co_return false;
      }
      pos_ = buf_.size();
      if (start[avail - 1] == '\r') {
        --avail;
      }
      line_ = std::string_view(start, avail);
      co_return true;
    }
    auto more = co_await read_(chunk_);
    if (!more.ok()) {
      err_ = more.error();
      co_return false;
    }
    if (!*more) {
      eof_ = true;
      continue;
    }
    if (avail == 0) {
      // Nothing pending: take the piece as the buffer instead of copying it.
      buf_.swap(chunk_);
      pos_ = 0;
    } else {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      buf_.append(chunk_);
    }
  }
}

}  // namespace ostrane::platform::httpclient
