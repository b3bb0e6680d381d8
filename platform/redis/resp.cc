/*
 * Encodes commands into a caller's string and decodes one reply at a time from a byte view,
 * keeping no state between calls. The encoder writes a count header and then length-prefixed
 * arguments, so argument bytes need no escaping. The decoder is one recursive function working on
 * absolute offsets: a position goes in, the position after the value comes out, and 0 or
 * kProtocolError travels up unchanged through enclosing arrays. After a 0, parsing starts again
 * from the first byte of the reply.
 */
#include "platform/redis/resp.h"

#include <charconv>

namespace ostrane::platform::redis {

namespace {

void AppendNumber(std::string& out, char kind, size_t n) {
  // Room for the kind byte, the 20 digits of the largest 64-bit size_t and the CRLF, 23 bytes in
  // all; the limit given to to_chars keeps the last two bytes free.
  char buf[24];
  buf[0] = kind;
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof(buf) - 2, n);
  *end++ = '\r';
  *end++ = '\n';
  out.append(buf, end);
}

void AppendBulk(std::string& out, std::string_view arg) {
  AppendNumber(out, '$', arg.size());
  out.append(arg);
  out.append("\r\n");
}

// Nesting bound: replies this service reads are at most two levels deep; a
// deeper one from a broken peer must not exhaust the stack.
constexpr int kMaxDepth = 8;
// A single bulk string larger than this is treated as a protocol error.
constexpr int64_t kMaxBulk = 512LL << 20;

// The line ending at the first CRLF after `pos`, or npos when incomplete.
size_t LineEnd(std::string_view in, size_t pos) {
  // A CR in the last byte counts as incomplete, so Parse may read the byte after the returned
  // index.
  size_t cr = in.find('\r', pos);
  if (cr == std::string_view::npos || cr + 1 >= in.size()) {
    return std::string_view::npos;
  }
  return cr;
}

bool ParseInt(std::string_view s, int64_t& v) {
  if (s.empty()) {
    return false;
  }
  // The whole text must be consumed: "12a" stops at 'a' and fails, as does a value outside
  // int64_t.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

size_t Parse(std::string_view in, size_t pos, Reply& out, int depth) {
  if (pos >= in.size()) {
    return 0;
  }
  if (depth > kMaxDepth) {
    return kProtocolError;
  }
  const char kind = in[pos];
  const size_t cr = LineEnd(in, pos + 1);
  if (cr == std::string_view::npos) {
    return 0;
  }
  if (in[cr + 1] != '\n') {
    return kProtocolError;
  }
  const std::string_view line = in.substr(pos + 1, cr - pos - 1);
  const size_t after = cr + 2;
  switch (kind) {
    case '+':
    case '-':
      out.type = kind == '+' ? Reply::Type::kStatus : Reply::Type::kError;
      out.str.assign(line);
      return after;
    case ':':
      out.type = Reply::Type::kInteger;
      return ParseInt(line, out.integer) ? after : kProtocolError;
    case '$': {
      int64_t n = 0;
      if (!ParseInt(line, n) || n < -1 || n > kMaxBulk) {
        return kProtocolError;
      }
      if (n == -1) {
        out.type = Reply::Type::kNil;
        return after;
      }
      // For "$4\r\na\r\nb\r\n", after is 4 and end is 8, so 10 bytes are needed. The body is taken
      // by length, and a CRLF inside it is plain data.
      const size_t end = after + static_cast<size_t>(n);
      if (in.size() < end + 2) {
        return 0;
      }
      if (in[end] != '\r' || in[end + 1] != '\n') {
        return kProtocolError;
      }
      out.type = Reply::Type::kBulk;
      out.str.assign(in.substr(after, static_cast<size_t>(n)));
      return end + 2;
    }
    case '*': {
      int64_t n = 0;
      if (!ParseInt(line, n) || n < -1 || n > (1 << 20)) {
        return kProtocolError;
      }
      if (n == -1) {
        out.type = Reply::Type::kNil;
        return after;
      }
      out.type = Reply::Type::kArray;
      out.elements.clear();
      out.elements.resize(static_cast<size_t>(n));
      size_t at = after;
      for (auto& e : out.elements) {
        const size_t next = Parse(in, at, e, depth + 1);
        // Elements parsed so far stay in out, so its content counts only when a real offset is
        // returned.
        if (next == 0 || next == kProtocolError) {
          return next;
        }
        at = next;
      }
      return at;
    }
    default:
      return kProtocolError;
  }
}

}  // namespace

void AppendCommand(std::string& out, std::span<const std::string_view> args) {
  AppendNumber(out, '*', args.size());
  for (std::string_view a : args) {
    AppendBulk(out, a);
  }
}

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  AppendCommand(out, std::span<const std::string_view>(args.begin(), args.size()));
}

size_t ParseReply(std::string_view in, Reply& out) { return Parse(in, 0, out, 0); }

}  // namespace ostrane::platform::redis
