/*
 * Turns JSON text into Boost.JSON values, copies single values or object fields into plain C++
 * types, and writes values back out through a Writer. Text goes from Parse through ParseAsText to
 * ParseValue, and a failed first attempt may be repeated on text repaired by ReplaceInvalidText.
 * The getters look a key up with Find and hand a present value to the matching Decode function, so
 * the rules for null, type and range sit in one place per type. Failures come back as Error values
 * whose text names the field or the offending byte.
 */
#include "platform/json/decode.h"

#include <algorithm>
#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>
#include <cmath>
#include <limits>

#include "platform/base/hex.h"
#include "platform/json/writer.h"

namespace ostrane::platform::json {

namespace bj = boost::json;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the index of the first byte at or after i that is not JSON whitespace, or s.size() when
// the rest is blank, so callers detect the end by comparing with the size.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) {
    ++i;
  }
  return i;
}

// The byte as Go's decoder quotes it: 'x' for printable ASCII, else its
// code in hex.
std::string QuoteChar(char c) {
  // Plain char may be signed. Without the cast a byte such as 0xFF would be negative and could not
  // be used to index kHex below.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') {
      return "'\\''";
    }
    return std::string("'") + c + "'";
  }
  // The high nibble comes first: a newline, 0x0A, is quoted as '\x0a'.
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xF] + "'";
}

Error FieldError(std::string_view field, std::string_view text) {
  std::string msg;
  msg.reserve(field.size() + text.size() + 12);
  msg.append("field \"").append(field).append("\": ").append(text);
  return Error(std::move(msg));
}

// Gives nullptr for an absent key, which the getters treat differently from a key holding null.
// When the text repeats a key, Boost.JSON keeps the last value, so that is the one found.
const bj::value* Find(const bj::object& obj, std::string_view key) {
  return obj.if_contains(bj::string_view(key.data(), key.size()));
}

// The code unit of the \uXXXX escape at text[i], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t i) {
  // The length test runs first, so an i beyond the end is allowed and gives -1. ReplaceInvalidText
  // relies on this when it looks for the second half of a pair.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) {
      return -1;
    }
    // Each digit shifts the earlier ones up by four bits: d83d gives 13, 216, 3459 and then 55357,
    // which is 0xD83D.
    unit = unit * 16 + h;
  }
  return unit;
}

// Parse() on text that is valid UTF-8.
Result<bj::value> ParseValue(std::string_view text, bool ignore_trailing) {
  size_t start = SkipSpace(text, 0);
  // Blank input is caught before the parser runs, so that it reads as "EOF" and stays distinct
  // from "unexpected EOF", which means a value had begun.
  if (start == text.size()) {
    return Error("EOF");
  }
  bj::parse_options opt;
  // Nesting is tracked on the heap, so a generous limit costs nothing.
  opt.max_depth = 1000;
  // Checked before (ParseAsText).
  opt.allow_invalid_utf8 = true;
  bj::parser p(bj::storage_ptr(), opt);
  boost::system::error_code ec;
  // write_some stops after one complete value and reports how much it consumed, whereas write
  // would reject extra data. That leaves the decision about trailing data to the code below.
  size_t used = p.write_some(text.data() + start, text.size() - start, ec);
  if (ec == bj::error::incomplete) {
    return Error("unexpected EOF");
  }
  if (ec) {
    // The parser counts from the first non-blank byte, so start is added back. The offset refers
    // to the text passed in here, which is the repaired copy when ParseAsText made one.
    size_t at = start + used;
    // The stop position can be the end of the text, where there is no byte to quote; the parser's
    // own message is used then.
    if (at < text.size()) {
      return Error("invalid character " + QuoteChar(text[at]) + " at offset " + std::to_string(at));
    }
    return Error(ec.message());
  }
  size_t end = start + used;
  if (!ignore_trailing) {
    size_t rest = SkipSpace(text, end);
    if (rest < text.size()) {
      return Error("invalid character " + QuoteChar(text[rest]) + " after top-level value");
    }
  }
  return p.release();
}

}  // namespace

// Copies lazily: unchanged stretches are appended in one piece when a replacement interrupts them,
// and out is not touched before the first replacement. The text must not be a view into out,
// because out is cleared while text is still being read.
bool ReplaceInvalidText(std::string_view text, std::string& out) {
  static constexpr std::string_view kReplacementEscape = "\\ufffd";
  static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
  bool changed = false;
  size_t copied = 0;  // text[copied, i) is still to be copied as it is
  size_t i = 0;
  // Flushes the pending stretch, appends the substitute, then skips len input bytes. Both i and
  // copied move past the replaced bytes, so these are never copied later.
  auto replace = [&](size_t len, std::string_view with) {
    if (!changed) {
      changed = true;
      out.clear();
      out.reserve(text.size() + 16);
    }
    out.append(text.data() + copied, i - copied);
    out.append(with);
    i += len;
    copied = i;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate counts only with a low one directly after it, and an escape is six
        // characters long, hence i + 6.
        int low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a pair
        } else {
          replace(6, kReplacementEscape);
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(6, kReplacementEscape);
      } else {
        // Any other escape: the byte after the backslash is never the start
        // of another escape.
        i += i + 1 < text.size() ? 2 : 1;
      }
    } else if (c < 0x80) {
      ++i;
    } else if (size_t len = DecodeUTF8(text, i).length; len > 0) {
      i += len;
    } else {
      replace(1, kReplacementBytes);
    }
  }
  if (changed) {
    // The stretch after the last replacement has not been flushed yet; without this the output
    // would lose its tail.
    out.append(text.data() + copied, text.size() - copied);
  }
  return changed;
}

Result<bj::value> Parse(std::string_view text, bool ignore_trailing) {
  // Checking UTF-8 up front is what lets ParseValue switch off the parser's own check. The lambda
  // can run twice, since a lone surrogate escape shows up as a parse failure first.
  return ParseAsText(text, /*check_utf8=*/true,
                     [&](std::string_view t) { return ParseValue(t, ignore_trailing); });
}

Result<bj::object> ParseBody(std::string_view text) {
  Result<bj::value> v = Parse(text, /*ignore_trailing=*/true);
  if (!v.ok()) {
    return v.error();
  }
  // This has to come before the object test, which would otherwise reject null. ParseObject has no
  // such step and answers null with "expected object, got null".
  if (v->is_null()) {
    return bj::object();
  }
  if (!v->is_object()) {
    return Error("expected object, got " + std::string(KindName(*v)));
  }
  return std::move(v->get_object());
}

Result<bj::object> ParseObject(std::string_view text, bool ignore_trailing) {
  Result<bj::value> v = Parse(text, ignore_trailing);
  if (!v.ok()) {
    return v.error();
  }
  if (!v->is_object()) {
    return Error("expected object, got " + std::string(KindName(*v)));
  }
  return std::move(v->get_object());
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    // The parser's three numeric storage kinds share one name, so error texts do not reveal how a
    // number was stored.
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

Error TypeError(std::string_view field, std::string_view want, const bj::value& got) {
  std::string text;
  text.append("expected ").append(want).append(", got ").append(KindName(got));
  return FieldError(field, text);
}

// On a type error the destination keeps its old content, as it does in the other Decode functions.
Error DecodeString(const bj::value& v, std::string_view field, std::string* out) {
  if (v.is_null()) {
    out->clear();
    return Error();
  }
  const bj::string* s = v.if_string();
  if (s == nullptr) {
    return TypeError(field, "string", v);
  }
  out->assign(s->data(), s->size());
  return Error();
}

// Boost.JSON stores an integer literal as int64 when it fits, as uint64 when only that fits, and
// otherwise as double. A literal with a fraction or exponent is a double, so 3.0 arrives in the
// last numeric branch.
Error DecodeInt(const bj::value& v, std::string_view field, int64_t* out) {
  switch (v.kind()) {
    case bj::kind::null:
      *out = 0;
      return Error();
    case bj::kind::int64:
      *out = v.get_int64();
      return Error();
    case bj::kind::uint64:
      if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return FieldError(field, "number out of range");
      }
      *out = static_cast<int64_t>(v.get_uint64());
      return Error();
    case bj::kind::double_: {
      double d = v.get_double();
      // 3.0 equals its truncation and passes, 3.5 does not. A huge value such as 1e300 is integral
      // too and is left for the range test.
      if (d != std::trunc(d)) {
        return FieldError(field, "expected integer, got fractional number");
      }
      // 2^63 is exactly representable; everything below it converts safely.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return FieldError(field, "number out of range");
      }
      *out = static_cast<int64_t>(d);
      return Error();
    }
    default:
      return TypeError(field, "integer", v);
  }
}

// Integers are accepted as well. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Error DecodeDouble(const bj::value& v, std::string_view field, double* out) {
  switch (v.kind()) {
    case bj::kind::null:
      *out = 0;
      return Error();
    case bj::kind::int64:
      *out = static_cast<double>(v.get_int64());
      return Error();
    case bj::kind::uint64:
      *out = static_cast<double>(v.get_uint64());
      return Error();
    case bj::kind::double_:
      *out = v.get_double();
      return Error();
    default:
      return TypeError(field, "number", v);
  }
}

Error DecodeBool(const bj::value& v, std::string_view field, bool* out) {
  if (v.is_null()) {
    *out = false;
    return Error();
  }
  if (!v.is_bool()) {
    return TypeError(field, "boolean", v);
  }
  *out = v.get_bool();
  return Error();
}

Error DecodeStrings(const bj::value& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return Error();
  }
  const bj::array* a = v.if_array();
  if (a == nullptr) {
    return TypeError(field, "array of strings", v);
  }
  // Elements are collected in a local vector and moved out at the end, so a bad element leaves
  // *out unchanged.
  std::vector<std::string> result;
  result.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    const bj::value& e = (*a)[i];
    const bj::string* s = e.if_string();
    if (s == nullptr) {
      // null elements decode as "" like any null string.
      if (e.is_null()) {
        result.emplace_back();
        continue;
      }
      std::string text = "expected array of strings, got " + std::string(KindName(e)) +
                         " at index " + std::to_string(i);
      return FieldError(field, text);
    }
    result.emplace_back(s->data(), s->size());
  }
  *out = std::move(result);
  return Error();
}

Error GetString(const bj::object& obj, std::string_view key, std::string* out) {
  const bj::value* v = Find(obj, key);
  return v == nullptr ? Error() : DecodeString(*v, key, out);
}

Error GetInt(const bj::object& obj, std::string_view key, int64_t* out) {
  const bj::value* v = Find(obj, key);
  return v == nullptr ? Error() : DecodeInt(*v, key, out);
}

// Decodes at 64 bits first and then narrows, so a number such as 4294967296 is reported as out of
// range rather than being cut down to 0.
Error GetInt(const bj::object& obj, std::string_view key, int* out) {
  const bj::value* v = Find(obj, key);
  if (v == nullptr) {
    return Error();
  }
  int64_t wide = 0;
  if (Error e = DecodeInt(*v, key, &wide); !e.ok()) {
    return e;
  }
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return FieldError(key, "number out of range");
  }
  *out = static_cast<int>(wide);
  return Error();
}

Error GetDouble(const bj::object& obj, std::string_view key, double* out) {
  const bj::value* v = Find(obj, key);
  return v == nullptr ? Error() : DecodeDouble(*v, key, out);
}

Error GetBool(const bj::object& obj, std::string_view key, bool* out) {
  const bj::value* v = Find(obj, key);
  return v == nullptr ? Error() : DecodeBool(*v, key, out);
}

Error GetStrings(const bj::object& obj, std::string_view key, std::vector<std::string>* out) {
  const bj::value* v = Find(obj, key);
  return v == nullptr ? Error() : DecodeStrings(*v, key, out);
}

namespace {

// Shared body of the optional getters: absent or null gives nullopt.
template <class T, class Plain>
Error GetOptional(const bj::object& obj, std::string_view key, std::optional<T>* out,
                  Error (*get)(const bj::object&, std::string_view, Plain*)) {
  const bj::value* v = Find(obj, key);
  // Null must be caught here: the plain getter would store a zero value for it, and the caller
  // could no longer tell null from a real 0 or false.
  if (v == nullptr || v->is_null()) {
    out->reset();
    return Error();
  }
  Plain value{};
  if (Error e = get(obj, key, &value); !e.ok()) {
    return e;
  }
  *out = static_cast<T>(value);
  return Error();
}

}  // namespace

Error GetInt(const bj::object& obj, std::string_view key, std::optional<int64_t>* out) {
  // The Plain argument selects the overload of GetInt whose address is taken; with int, as below,
  // the value also passes the narrower range check.
  return GetOptional<int64_t, int64_t>(obj, key, out, &GetInt);
}

Error GetInt(const bj::object& obj, std::string_view key, std::optional<int>* out) {
  return GetOptional<int, int>(obj, key, out, &GetInt);
}

Error GetDouble(const bj::object& obj, std::string_view key, std::optional<double>* out) {
  return GetOptional<double, double>(obj, key, out, &GetDouble);
}

Error GetBool(const bj::object& obj, std::string_view key, std::optional<bool>* out) {
  return GetOptional<bool, bool>(obj, key, out, &GetBool);
}

// The pointer is cleared before the lookup, so a type error leaves nullptr as well. A pointer that
// is returned is borrowed and holds only while obj lives and is not modified.
Error GetObject(const bj::object& obj, std::string_view key, const bj::object** out) {
  *out = nullptr;
  const bj::value* v = Find(obj, key);
  if (v == nullptr || v->is_null()) {
    return Error();
  }
  if (!v->is_object()) {
    return TypeError(key, "object", *v);
  }
  *out = &v->get_object();
  return Error();
}

Error GetArray(const bj::object& obj, std::string_view key, const bj::array** out) {
  *out = nullptr;
  const bj::value* v = Find(obj, key);
  if (v == nullptr || v->is_null()) {
    return Error();
  }
  if (!v->is_array()) {
    return TypeError(key, "array", *v);
  }
  *out = &v->get_array();
  return Error();
}

// Recurses once per nesting level and passes sort_keys down, so nested objects follow the same
// order rule. Array elements keep their positions.
void WriteValue(Writer& w, const bj::value& v, bool sort_keys) {
  switch (v.kind()) {
    case bj::kind::null:
      w.Null();
      return;
    case bj::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case bj::kind::int64:
      w.Int(v.get_int64());
      return;
    case bj::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case bj::kind::double_:
      w.Double(v.get_double());
      return;
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      w.String(std::string_view(s.data(), s.size()));
      return;
    }
    case bj::kind::array:
      w.BeginArray();
      for (const bj::value& e : v.get_array()) {
        WriteValue(w, e, sort_keys);
      }
      w.EndArray();
      return;
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      w.BeginObject();
      if (!sort_keys) {
        for (const bj::key_value_pair& kv : o) {
          w.Key(std::string_view(kv.key().data(), kv.key().size()));
          WriteValue(w, kv.value(), sort_keys);
        }
      } else {
        // Sorts pointers to the pairs, which avoids copying values and leaves the const object in
        // its stored order.
        std::vector<const bj::key_value_pair*> order;
        order.reserve(o.size());
        for (const bj::key_value_pair& kv : o) {
          order.push_back(&kv);
        }
        std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
          // string_view compares bytes as unsigned values, so keys starting with a non-ASCII
          // character come after ASCII ones. An object holds a key once, so there are no ties.
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const bj::key_value_pair* kv : order) {
          w.Key(std::string_view(kv->key().data(), kv->key().size()));
          WriteValue(w, kv->value(), sort_keys);
        }
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace ostrane::platform::json
