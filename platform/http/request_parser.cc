/*
 * Runs the bytes of one request through a resumable state machine that fills a Request. Put loops
 * over state_: the request line is checked as soon as it has arrived, and once the empty line is
 * found ParseHead joins folded lines and passes each field to OnField. OnField records the framing
 * that EndHead turns into the next state. A chunked body cycles through size, data and end states
 * until a zero size leads to the trailers. The head offsets count from the start of the input, so
 * until the head is consumed each call must present it from its first byte.
 */
#include "platform/http/request_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/http/framing.h"

namespace ostrane::platform::http::detail {

namespace {

using Status = RequestParser::Status;

// Reserved up front for a declared body; larger bodies grow as they arrive,
// so a client cannot make us hold memory it never sends.
constexpr uint64_t kMaxBodyReserve = 1 << 20;
// A chunk-size line with its extensions; nothing legitimate comes near.
constexpr size_t kMaxChunkLine = 4096;

// Request-target bytes: anything visible, obs-text included; no space,
// control byte or DEL.
bool IsTargetText(std::string_view s) {
  for (char ch : s) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and fail the test
    // as control bytes.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool IsWhite(char c) { return c == ' ' || c == '\t'; }

// 1*DIGIT, no sign, no overflow.
bool ParseDecimal(std::string_view s, uint64_t* out) {
  const char* end = s.data() + s.size();
  // For an unsigned type from_chars takes no sign or leading blank and reports overflow, and p ==
  // end refuses trailing text. An empty string fails too, which is how "3," is refused as a length
  // list.
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool IsChunkExtensions(std::string_view s) {
  size_t i = 0;
  auto skip_white = [&] {
    while (i < s.size() && IsWhite(s[i])) {
      ++i;
    }
  };
  auto token = [&] {
    size_t from = i;
    while (i < s.size() && IsTokenChar(s[i])) {
      ++i;
    }
    return i > from;
  };
  while (i < s.size()) {
    skip_white();
    // Blanks are allowed only ahead of a ';', so a size line ending in a space is refused.
    if (i == s.size() || s[i] != ';') {
      return false;
    }
    ++i;
    skip_white();
    if (!token()) {
      return false;
    }
    // Blanks after a name belong to it only if '=' follows. Otherwise the position goes back to
    // the end of the name: in "a ;b" the next round skips the blank again and finds the ';', while
    // in "a " it reaches the end and refuses the line. Without the step back the trailing blank
    // would be accepted.
    size_t before = i;
    skip_white();
    if (i == s.size() || s[i] != '=') {
      i = before;
      continue;
    }
    ++i;
    skip_white();
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i == s.size()) {
          return false;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
          ++i;
          break;
        }
        // The byte after a backslash is taken literally, so an escaped quote does not end the
        // string. It still has to pass the control byte check below, and a backslash with nothing
        // after it is refused.
        if (c == '\\') {
          if (++i == s.size()) {
            return false;
          }
          c = static_cast<unsigned char>(s[i]);
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
          return false;
        }
        ++i;
      }
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

const char* FindLineFeed(const char* p, size_t n) {
  return static_cast<const char*>(std::memchr(p, '\n', n));
}

}  // namespace

// Loops so that one call goes as far as the bytes allow, from the head through the body. pos and
// *used advance together after each consumed part, so the count is right at every return,
// including refusals.
Status RequestParser::Put(std::string_view in, size_t* used) {
  size_t pos = 0;
  *used = 0;
  for (;;) {
    std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::kHead: {
        // Each line must end in CRLF; the head ends at the first empty one.
        // Nothing is consumed before that, so the search resumes where the
        // last call left it.
        const size_t limit = std::min(in.size(), max_head_);
        // 0 means not found; a real end is never 0, as the request line comes before it.
        size_t end = 0;
        while (scan_ < limit) {
          const char* nl = FindLineFeed(in.data() + scan_, limit - scan_);
          if (nl == nullptr) {
            scan_ = limit;
            break;
          }
          size_t i = static_cast<size_t>(nl - in.data());
          scan_ = i + 1;
          ++lines_;
          // The i == 0 test keeps in[i - 1] within the input when the very first byte is a line
          // feed.
          if (i == 0 || in[i - 1] != '\r') {
            return Status::kBadRequest;
          }
          if (!line_checked_) {
            // Checked before the rest of the head is there, so a malformed first line is refused
            // without waiting for the empty line.
            Status s = ParseRequestLine(in.substr(0, i - 1));
            if (s != Status::kDone) {
              return s;
            }
            line_checked_ = true;
            fields_at_ = i + 1;
          } else if (in[i - 2] == '\n') {
            // This line feed follows a carriage return that itself follows a line feed, so the
            // line is empty. In "GET / HTTP/1.1\r\n\r\n" the feeds are at 15 and 17, in[15] is the
            // earlier one, and end becomes 18.
            end = i + 1;
            break;
          }
        }
        if (end == 0) {
          // Only the first max_head_ bytes are searched, so a head of exactly that size still
          // passes and a longer one is refused even if its end has already arrived.
          return in.size() >= max_head_ ? Status::kHeadTooLarge : Status::kNeedMore;
        }
        Status s = ParseHead(in.substr(0, end));
        if (s != Status::kDone) {
          return s;
        }
        pos = end;
        *used = pos;
        // EndHead has set the state; with a body to come, the loop goes on with the bytes behind
        // the head.
        if (state_ == State::kDone) {
          return Status::kDone;
        }
        break;
      }
      case State::kBody:
      case State::kChunkData: {
        // The minimum is taken in 64 bits and is at most rest.size(), so narrowing it to size_t
        // loses nothing.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
        req_->body.append(rest.data(), take);
        remaining_ -= take;
        pos += take;
        *used = pos;
        if (remaining_ > 0) {
          return Status::kNeedMore;
        }
        if (state_ == State::kBody) {
          state_ = State::kDone;
          return Status::kDone;
        }
        state_ = State::kChunkEnd;
        break;
      }
      case State::kChunkEnd:
        // Waits for both bytes and consumes neither, so a CRLF split between two calls is seen
        // whole.
        if (rest.size() < 2) {
          return Status::kNeedMore;
        }
        if (rest[0] != '\r' || rest[1] != '\n') {
          return Status::kBadRequest;
        }
        pos += 2;
        *used = pos;
        state_ = State::kChunkSize;
        break;
      case State::kChunkSize:
      case State::kTrailers: {
        // Trailer lines share one budget of max_head_ bytes. With it used up the limit is 0, no
        // line feed can be found, and the request is refused below.
        const size_t limit = state_ == State::kChunkSize
                                 ? kMaxChunkLine
                                 : max_head_ - std::min(max_head_, trailer_bytes_);
        const char* nl = FindLineFeed(rest.data(), std::min(rest.size(), limit));
        if (nl == nullptr) {
          // Fewer bytes than the limit may still be completed by a line feed; at the limit the
          // line is too long.
          if (rest.size() < limit) {
            return Status::kNeedMore;
          }
          return state_ == State::kChunkSize ? Status::kBadRequest : Status::kHeadTooLarge;
        }
        size_t len = static_cast<size_t>(nl - rest.data()) + 1;
        if (len < 2 || rest[len - 2] != '\r') {
          return Status::kBadRequest;
        }
        std::string_view line = rest.substr(0, len - 2);
        pos += len;
        *used = pos;
        if (state_ == State::kChunkSize) {
          // On success this has moved state_ on to the chunk's data or to the trailers.
          Status s = ParseChunkSize(line);
          if (s != Status::kDone) {
            return s;
          }
          break;
        }
        // Trailer fields are checked and dropped: what the handler sees of
        // the request is its head, which every check has read.
        trailer_bytes_ += len;
        if (line.empty()) {
          state_ = State::kDone;
          return Status::kDone;
        }
        if (IsWhite(line.front())) {
          // The total already includes this line, so equality means it is the first trailer line.
          if (trailer_bytes_ == len) {
            return Status::kBadRequest;  // folding with no field before it
          }
        } else {
          size_t colon = line.find(':');
          if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
            return Status::kBadRequest;
          }
          // Leaves only the value for the check below; a folded line is all value and is checked
          // whole.
          line.remove_prefix(colon + 1);
        }
        if (!IsFieldValue(line)) {
          return Status::kBadRequest;
        }
        break;
      }
      case State::kDone:
        return Status::kDone;
    }
  }
}

Status RequestParser::ParseRequestLine(std::string_view line) {
  // method SP request-target SP HTTP-version
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !IsToken(line.substr(0, sp1))) {
    return Status::kBadRequest;
  }
  size_t sp2 = line.find(' ', sp1 + 1);
  // Two spaces in a row would make the target empty.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) {
    return Status::kBadRequest;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // A further space ends up in the version and fails its length: "GET /a b HTTP/1.1" gives the
  // version "b HTTP/1.1", ten characters instead of eight.
  if (!IsTargetText(target) || version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      version[5] != '1' || version[6] != '.' || (version[7] != '0' && version[7] != '1')) {
    return Status::kBadRequest;
  }
  req_->method.assign(method);
  req_->target.assign(target);
  req_->version = version[7] == '1' ? 11 : 10;
  std::string_view path = target;
  size_t q = path.find('?');
  // The query is cut off first, so a "://" inside it cannot be taken for a scheme.
  if (q != std::string_view::npos) {
    req_->query.assign(path.substr(q + 1));
    path = path.substr(0, q);
  }
  // Absolute form ("http://host/p"): route on the path part.
  if (!path.empty() && path.front() != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  req_->path.assign(path);
  return Status::kDone;
}

Status RequestParser::ParseHead(std::string_view head) {
  // The request line is parsed; the fields run from after it to the final
  // empty line. Every line ends in CRLF (the search for the end checked).
  std::string_view fields = head.substr(fields_at_, head.size() - fields_at_ - 2);
  // The two lines taken off are the request line and the empty one. Folded lines are counted too,
  // so this is an upper bound on the fields.
  req_->headers.Reserve(lines_ - 2, fields.size());
  std::string_view name;
  std::string_view value;
  bool open = false;  // a field waits for its possible continuation lines
  bool folded = false;
  while (!fields.empty()) {
    size_t nl = fields.find('\n');
    std::string_view line = fields.substr(0, nl - 1);
    fields.remove_prefix(nl + 1);
    // front() is valid because no line here is empty: the first empty one ended the head.
    if (IsWhite(line.front())) {
      // Obsolete line folding: the value goes on, joined by one space.
      if (!open) {
        return Status::kBadRequest;
      }
      std::string_view more = TrimWhite(line);
      if (!IsFieldValue(more)) {
        return Status::kBadRequest;
      }
      if (!more.empty()) {
        // The value stays a view into the head until a continuation with text appears; only then
        // is it copied. "a", "b", a blank line and "c" become "a b c", since blank continuations
        // add nothing.
        if (!folded) {
          folded_.assign(value);
          folded = true;
        }
        if (!folded_.empty()) {
          folded_.push_back(' ');
        }
        folded_.append(more);
      }
      continue;
    }
    // A field is handed on only when the next line proves not to continue it; the last one is
    // handed on after the loop.
    if (open) {
      Status s = OnField(name, folded ? std::string_view(folded_) : value);
      if (s != Status::kDone) {
        return s;
      }
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Status::kBadRequest;
    }
    name = line.substr(0, colon);
    value = TrimWhite(line.substr(colon + 1));
    if (!IsFieldValue(value)) {
      return Status::kBadRequest;
    }
    open = true;
    folded = false;
  }
  if (open) {
    Status s = OnField(name, folded ? std::string_view(folded_) : value);
    if (s != Status::kDone) {
      return s;
    }
  }
  return EndHead();
}

Status RequestParser::OnField(std::string_view name, std::string_view value) {
  if (EqualsIgnoreCase(name, "Content-Length")) {
    // One length, possibly repeated ("5, 5" or two equal fields); never
    // beside chunked framing.
    if (chunked_) {
      return Status::kBadRequest;
    }
    bool ok = EachElement(value, [this](std::string_view e) {
      uint64_t v = 0;
      // has_length_ and length_ outlive the call, so a second field is compared with the first
      // just like a second element in one list.
      if (!ParseDecimal(e, &v) || (has_length_ && v != length_)) {
        return false;
      }
      length_ = v;
      has_length_ = true;
      return true;
    });
    if (!ok) {
      return Status::kBadRequest;
    }
  } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
    // The body's length is known only when chunked is the final coding,
    // applied once; anything else in a request is refused.
    if (chunked_ || has_length_) {
      return Status::kBadRequest;
    }
    bool last_chunked = false;
    bool chunked_before = false;
    bool any = false;
    bool ok = EachElement(value, [&](std::string_view e) {
      if (e.empty()) {
        return true;
      }
      // No coding we could take takes parameters; a list that does not
      // parse leaves the length unknown.
      if (!IsToken(e)) {
        return false;
      }
      any = true;
      // Becomes true once anything follows a chunked element. "gzip, chunked" ends with it false
      // and last_chunked true; "chunked, gzip" and "chunked, chunked" both end with it true and
      // are refused.
      chunked_before = chunked_before || last_chunked;
      last_chunked = EqualsIgnoreCase(e, "chunked");
      return true;
    });
    if (!ok || !any || !last_chunked || chunked_before) {
      return Status::kBadRequest;
    }
    chunked_ = true;
  } else if (EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Proxy-Connection")) {
    bool ok = EachElement(value, [this](std::string_view e) {
      if (e.empty()) {
        return true;
      }
      if (!IsToken(e)) {
        return false;
      }
      conn_close_ = conn_close_ || EqualsIgnoreCase(e, "close");
      conn_keep_alive_ = conn_keep_alive_ || EqualsIgnoreCase(e, "keep-alive");
      return true;
    });
    if (!ok) {
      return Status::kBadRequest;
    }
  }
  // Framing and connection fields are stored as well, with the value as sent rather than as
  // parsed.
  req_->headers.Add(name, value);
  return Status::kDone;
}

Status RequestParser::EndHead() {
  if (chunked_) {
    state_ = State::kChunkSize;
    return Status::kDone;
  }
  if (has_length_ && length_ > 0) {
    // Refused on the declared length, before a byte of the body is taken.
    if (length_ > max_body_) {
      return Status::kBodyTooLarge;
    }
    req_->body.reserve(static_cast<size_t>(std::min(length_, kMaxBodyReserve)));
    remaining_ = length_;
    state_ = State::kBody;
    return Status::kDone;
  }
  // With no length, or a length of 0, there is no body, and whatever follows is left for the next
  // request.
  state_ = State::kDone;
  return Status::kDone;
}

Status RequestParser::ParseChunkSize(std::string_view line) {
  // 1*HEXDIG, then the extensions.
  uint64_t size = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  // Parsing stops at the first byte that is not a hex digit, and the rest must be valid
  // extensions. A line with no digits or a size past 64 bits fails.
  if (ec != std::errc() || !IsChunkExtensions(line.substr(static_cast<size_t>(p - line.data())))) {
    return Status::kBadRequest;
  }
  if (size == 0) {
    trailer_bytes_ = 0;
    state_ = State::kTrailers;
    return Status::kDone;
  }
  // Compares with the room left because adding size to the body's length could wrap around. With a
  // limit of 1048576 and 524288 bytes held, a chunk of 524289 is refused.
  if (size > max_body_ - std::min<uint64_t>(max_body_, req_->body.size())) {
    return Status::kBodyTooLarge;
  }
  remaining_ = size;
  state_ = State::kChunkData;
  return Status::kDone;
}

}  // namespace ostrane::platform::http::detail
