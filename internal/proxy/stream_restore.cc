/*
 * Rewrites the content strings of a server-sent event stream while leaving the other bytes alone.
 * Write cuts the input into lines, line() picks out the data lines that carry a JSON object, and
 * chunk() locates each choice's content with a small offset-based scanner, then runs it through
 * that choice's restorer. Results gather in out_, which Write and Finish hand to the inner writer.
 * Appending to out_ in stream order is what keeps held text ahead of the event that ends its
 * choice or the stream.
 */
#include "internal/proxy/stream_restore.h"

#include <boost/json/value.hpp>
#include <cstring>
#include <vector>

#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace ostrane::proxy {

namespace {

// --- a minimal scanner over one JSON chunk ---------------------------------

constexpr size_t kBad = std::string_view::npos;

size_t SkipWS(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
    ++i;
  }
  return i;
}

// From the opening quote to just after the closing one.
size_t SkipString(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') {
    return kBad;
  }
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kBad;
}

size_t SkipValue(std::string_view s, size_t i, int depth = 0);

// Calls fn(key, value_begin, value_end) for each member of the object at i;
// returns the index after the object.
template <class Fn>
size_t members(std::string_view s, size_t i, int depth, Fn&& fn) {
  // The depth limit bounds the recursion through SkipValue on deeply nested input.
  if (i >= s.size() || s[i] != '{' || depth > 64) {
    return kBad;
  }
  i = SkipWS(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    return i + 1;
  }
  while (i < s.size()) {
    size_t kend = SkipString(s, i);
    if (kend == kBad) {
      return kBad;
    }
    // kend is just past the closing quote: for "id" at i = 0 it is 4, so the key is 2 characters
    // from 1. Escapes in keys are not decoded.
    std::string_view key = s.substr(i + 1, kend - i - 2);
    i = SkipWS(s, kend);
    if (i >= s.size() || s[i] != ':') {
      return kBad;
    }
    size_t vbegin = SkipWS(s, i + 1);
    size_t vend = SkipValue(s, vbegin, depth + 1);
    if (vend == kBad) {
      return kBad;
    }
    // fn runs before the rest of the object has been scanned, so it may already have seen members
    // when the result is kBad.
    fn(key, vbegin, vend);
    i = SkipWS(s, vend);
    if (i < s.size() && s[i] == ',') {
      i = SkipWS(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') {
      return i + 1;
    }
    return kBad;
  }
  return kBad;
}

// Like members, for arrays: fn(begin, end) per element. A trailing comma fails, because SkipValue
// finds an empty scalar at the ']'.
template <class Fn>
size_t elements(std::string_view s, size_t i, int depth, Fn&& fn) {
  if (i >= s.size() || s[i] != '[' || depth > 64) {
    return kBad;
  }
  i = SkipWS(s, i + 1);
  if (i < s.size() && s[i] == ']') {
    return i + 1;
  }
  while (i < s.size()) {
    size_t end = SkipValue(s, i, depth + 1);
    if (end == kBad) {
      return kBad;
    }
    fn(i, end);
    i = SkipWS(s, end);
    if (i < s.size() && s[i] == ',') {
      i = SkipWS(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == ']') {
      return i + 1;
    }
    return kBad;
  }
  return kBad;
}

size_t SkipValue(std::string_view s, size_t i, int depth) {
  if (i >= s.size()) {
    return kBad;
  }
  switch (s[i]) {
    case '"':
      return SkipString(s, i);
    case '{':
      return members(s, i, depth, [](std::string_view, size_t, size_t) {});
    case '[':
      return elements(s, i, depth, [](size_t, size_t) {});
    default: {
      size_t j = i;
      // Scalars are delimited, not validated: whatever runs up to a separator counts as one value,
      // and only an empty run is an error.
      while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ' ' &&
             s[j] != '\t' && s[j] != '\n' && s[j] != '\r') {
        ++j;
      }
      return j == i ? kBad : j;
    }
  }
}

// Whether a content string in `json` may hold the start of a token: a "[P",
// a "[" that ends a string, or an escaped '[' (\u005b). The structural
// brackets of a chunk ("choices":[{) are neither, so plain text events skip
// the scan.
bool MayStartToken(std::string_view json) {
  const char* p = json.data();
  const char* end = p + json.size();
  while ((p = static_cast<const char*>(std::memchr(p, '[', static_cast<size_t>(end - p))))) {
    if (p + 1 < end && (p[1] == 'P' || p[1] == '"')) {
      return true;
    }
    ++p;
  }
  return json.find("\\u005") != std::string_view::npos;
}

// Offsets refer to the view given to ScanChoices and mean nothing without it. content_begin stays
// kBad when the delta has no string content.
struct choiceSpan {
  int64_t index = 0;
  size_t content_begin = kBad;  // the content's string literal, quotes included
  size_t content_end = kBad;
  bool finished = false;  // finish_reason present and not null
};

// The choices of a chunk, or false when it is not an object as expected.
bool ScanChoices(std::string_view json, std::vector<choiceSpan>& out) {
  bool ok = true;
  size_t end = members(json, 0, 0, [&](std::string_view key, size_t b, size_t e) {
    if (key != "choices" || json[b] != '[') {
      return;
    }
    size_t r = elements(json, b, 1, [&](size_t cb, size_t) {
      choiceSpan c;
      size_t cr = members(json, cb, 2, [&](std::string_view k, size_t vb, size_t ve) {
        std::string_view v = json.substr(vb, ve - vb);
        if (k == "index") {
          int64_t n = 0;
          // The return leaves only this callback: an index that is not all digits keeps the
          // default 0 and the scan goes on.
          for (char ch : v) {
            if (ch < '0' || ch > '9') {
              return;
            }
            n = n * 10 + (ch - '0');
          }
          c.index = n;
        } else if (k == "finish_reason") {
          c.finished = v != "null";
        } else if (k == "delta" && json[vb] == '{') {
          // The result can be ignored: the enclosing scan has already walked this same object at
          // the same depth before calling back.
          members(json, vb, 3, [&](std::string_view dk, size_t db, size_t de) {
            if (dk == "content" && json[db] == '"') {
              c.content_begin = db;
              c.content_end = de;
            }
          });
        }
      });
      // An object element was already scanned once, so this fails only for a choice that is not an
      // object. The whole chunk is then refused and passes unchanged.
      if (cr == kBad) {
        ok = false;
      }
      out.push_back(c);
    });
    if (r == kBad) {
      ok = false;
    }
    (void)e;
  });
  return ok && end != kBad;
}

// The raw JSON of a top-level member, or `fallback`.
std::string_view TopField(std::string_view json, std::string_view name, std::string_view fallback) {
  // The result is a view into json or fallback, quotes included for a string. If the name occurs
  // twice, the last one wins.
  std::string_view found = fallback;
  members(json, 0, 0, [&](std::string_view key, size_t b, size_t e) {
    if (key == name) {
      found = json.substr(b, e - b);
    }
  });
  return found;
}

}  // namespace

void restoringWriter::Write(std::string_view data) {
  std::string_view rest = data;
  if (!partial_.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(rest);
      return;
    }
    partial_.append(rest.substr(0, nl));
    // Swapped, so both buffers keep their capacity from event to event.
    line_.swap(partial_);
    partial_.clear();
    line(line_);
    line_.clear();
    rest.remove_prefix(nl + 1);
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      partial_.assign(rest);
      break;
    }
    line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // The lines completed by one Write leave in a single inner write; a Write that completes no line
  // sends nothing.
  if (!out_.empty()) {
    inner_.Write(out_);
    out_.clear();
  }
}

void restoringWriter::line(std::string_view l) {
  constexpr std::string_view kData = "data:";
  if (l.starts_with(kData)) {
    std::string_view payload = l.substr(kData.size());
    if (!payload.empty() && payload.front() == ' ') {
      payload.remove_prefix(1);
    }
    // Held text goes into out_ first, and the terminator is appended after it below.
    if (payload == "[DONE]") {
      FlushAll();
    } else if (!payload.empty() && payload.front() == '{') {
      chunk(payload, l);
      return;
    }
  }
  out_.append(l);
  out_.push_back('\n');
}

void restoringWriter::chunk(std::string_view json, std::string_view l) {
  bool holding = false;
  // A continuation such as "SON:1a2b3c4d]" contains no '[', so a restorer that is holding must
  // force the scan.
  for (const auto& [i, r] : choices_) {
    holding = holding || r.holding();
  }
  // Nothing held and no token can start here: nothing to restore.
  if (!holding && !MayStartToken(json)) {
    out_.append(l);
    out_.push_back('\n');
    return;
  }
  // Synthetic chunks take their id and model from here (constant in a stream).
  envelope_.assign(json);
  std::vector<choiceSpan> spans;
  if (!ScanChoices(json, spans)) {
    out_.append(l);
    out_.push_back('\n');
    return;
  }
  std::string rewritten;
  size_t copied = 0;
  // json is a view into l, so the pointer difference (6 for "data: ") turns offsets in json into
  // offsets in l.
  const size_t prefix = static_cast<size_t>(json.data() - l.data());
  for (const choiceSpan& c : spans) {
    StreamRestorer& r = choices_.try_emplace(c.index, entities_).first->second;
    if (c.content_begin == kBad) {
      if (c.finished && r.holding()) {
        // The choice ends here without content: release first, on its own.
        std::string held;
        r.Flush(held);
        WriteHeld(c.index, held);
      }
      continue;
    }
    std::string_view literal = json.substr(c.content_begin, c.content_end - c.content_begin);
    // Parsing the literal alone resolves escapes before matching. If it fails, the restorer is not
    // fed and the literal stays as it was.
    auto decoded = platform::json::Parse(literal);
    if (!decoded.ok() || !decoded->is_string()) {
      continue;
    }
    const boost::json::string& text = decoded->as_string();
    std::string restored;
    r.Push(std::string_view(text.data(), text.size()), restored);
    if (c.finished) {
      r.Flush(restored);
    }
    // Unchanged text keeps its original bytes, escapes included. A piece that is held entirely
    // differs from its empty result, so the event still goes out with content "".
    if (restored == std::string_view(text.data(), text.size())) {
      continue;
    }
    if (rewritten.empty()) {
      rewritten.reserve(l.size() + 64);
    }
    // Spans are in text order, so copied only moves forward. The line is built apart from out_
    // because WriteHeld may append a whole event there for a later choice, and that event must
    // precede this line.
    rewritten.append(l.substr(copied, prefix + c.content_begin - copied));
    platform::json::AppendQuoted(rewritten, restored);
    copied = prefix + c.content_end;
  }
  if (copied == 0) {
    out_.append(l);
  } else {
    rewritten.append(l.substr(copied));
    out_.append(rewritten);
  }
  out_.push_back('\n');
}

// Emits a complete event, blank line included. The fields are spliced in as raw JSON, so strings
// bring their own quotes. envelope_ is set whenever text is held, since chunk() stores it before
// any Push.
void restoringWriter::WriteHeld(int64_t index, std::string_view text) {
  std::string_view env = envelope_;
  out_.append("data: {\"id\":");
  out_.append(TopField(env, "id", "\"\""));
  out_.append(",\"object\":\"chat.completion.chunk\",\"created\":");
  out_.append(TopField(env, "created", "0"));
  out_.append(",\"model\":");
  out_.append(TopField(env, "model", "\"\""));
  out_.append(",\"choices\":[{\"index\":");
  out_.append(std::to_string(index));
  out_.append(",\"delta\":{\"content\":");
  platform::json::AppendQuoted(out_, text);
  out_.append("},\"finish_reason\":null}]}\n\n");
}

// Restorers stay in the map but hold nothing afterwards, so Finish after [DONE] repeats nothing.
void restoringWriter::FlushAll() {
  for (auto& [index, r] : choices_) {
    if (r.holding()) {
      std::string held;
      r.Flush(held);
      WriteHeld(index, held);
    }
  }
}

// Flushes the inner writer only; held text and an unfinished line stay here.
platform::http::Task<Error> restoringWriter::Flush() { return inner_.Flush(); }

platform::http::Task<Error> restoringWriter::Finish() {
  FlushAll();
  // The unterminated line goes out as it is, without passing through line() and without an added
  // line feed.
  out_.append(partial_);
  partial_.clear();
  if (!out_.empty()) {
    inner_.Write(out_);
    out_.clear();
    if (inner_.CanFlush()) {
      co_return co_await inner_.Flush();
    }
  }
  co_return Error();
}

}  // namespace ostrane::proxy
