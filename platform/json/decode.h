#pragma once
// Decoding helpers over Boost.JSON for request and upstream bodies.
//
// Parse() reads exactly one JSON value. Field getters read one key of an
// object into a typed destination with these rules:
//   - an absent key leaves the destination untouched and succeeds;
//   - null stores the zero value ("" / 0 / false / empty / nullopt);
//   - a value of another type fails with a text naming the field, e.g.
//     `field "stop": expected array of strings, got string`.
// Unknown keys are never looked at, so they are ignored. Callers put their
// own prefix in front of the texts ("invalid JSON body: ", "invalid JSON: ").
//
// Thread-safety: stateless functions.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/utf8.h"

namespace ostrane::platform::json {

class Writer;

// Parses one JSON value from `text`. Whitespace may follow it; any other data
// after the value is an error unless `ignore_trailing` is set, in which case
// everything after the first value is left unread.
// Error texts: "EOF" (empty or blank input), "unexpected EOF" (input ends
// inside the value), "invalid character 'x' at offset N" (syntax),
// "invalid character 'x' after top-level value" (trailing data).
Result<boost::json::value> Parse(std::string_view text, bool ignore_trailing = false);

// Parse() that also requires the value to be an object
// ("expected object, got array").
Result<boost::json::object> ParseObject(std::string_view text, bool ignore_trailing = false);

// A request body read as one JSON value into a record: what follows the
// first value is left unread, and a body of null reads as an empty record
// (every field absent), as a streaming decoder reading into a record does.
// Any other value that is not an object fails as in ParseObject.
Result<boost::json::object> ParseBody(std::string_view text);

// Strings are read as Unicode text: each byte that does not begin a
// well-formed UTF-8 sequence, and each \u escape of a surrogate that is
// not half of a pair, reads as U+FFFD. ReplaceInvalidText writes `text`
// with those replacements into `out` and returns true, or returns false
// (leaving `out` alone) when there is nothing to replace. Decoders that
// refuse such input try again on the replaced text.
bool ReplaceInvalidText(std::string_view text, std::string& out);

// Runs `parse` (text to a Result) on `text` read as such text. With
// `check_utf8`, broken UTF-8 is replaced before parsing (ASCII skipped
// sixteen bytes at a time: cheaper than a parser's own check, which the
// parser can then leave out); a failed parse is tried once more on the
// replaced text when there is anything to replace (a lone surrogate escape,
// or broken UTF-8 that was not checked first).
template <class Parse>
auto ParseAsText(std::string_view text, bool check_utf8, Parse&& parse) -> decltype(parse(text)) {
  std::string fixed;
  if (check_utf8 && !IsValidUTF8(text)) {
    ReplaceInvalidText(text, fixed);
    return parse(std::string_view(fixed));
  }
  auto r = parse(text);
  if (!r.ok() && ReplaceInvalidText(text, fixed)) {
    return parse(std::string_view(fixed));
  }
  return r;
}

// "string", "number", "boolean", "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

// The error `field "<field>": expected <want>, got <KindName(got)>`.
Error TypeError(std::string_view field, std::string_view want, const boost::json::value& got);

// Converters of one value; `field` only names it in error texts. null gives
// the zero value.
Error DecodeString(const boost::json::value& v, std::string_view field, std::string* out);
// Integral numbers only: 3 and 3.0 are accepted, 3.5 and out-of-range values are not.
Error DecodeInt(const boost::json::value& v, std::string_view field, int64_t* out);
Error DecodeDouble(const boost::json::value& v, std::string_view field, double* out);
Error DecodeBool(const boost::json::value& v, std::string_view field, bool* out);
Error DecodeStrings(const boost::json::value& v, std::string_view field,
                    std::vector<std::string>* out);

// Field getters (rules at the top of this file).
Error GetString(const boost::json::object& obj, std::string_view key, std::string* out);
Error GetInt(const boost::json::object& obj, std::string_view key, int64_t* out);
// As above, also failing when the number does not fit an int.
Error GetInt(const boost::json::object& obj, std::string_view key, int* out);
Error GetDouble(const boost::json::object& obj, std::string_view key, double* out);
Error GetBool(const boost::json::object& obj, std::string_view key, bool* out);
Error GetStrings(const boost::json::object& obj, std::string_view key,
                 std::vector<std::string>* out);
// Optional forms tell "absent or null" (nullopt) from a present value.
Error GetInt(const boost::json::object& obj, std::string_view key, std::optional<int64_t>* out);
Error GetInt(const boost::json::object& obj, std::string_view key, std::optional<int>* out);
Error GetDouble(const boost::json::object& obj, std::string_view key, std::optional<double>* out);
Error GetBool(const boost::json::object& obj, std::string_view key, std::optional<bool>* out);
// Nested containers: *out points into `obj`, or is nullptr when absent or null.
Error GetObject(const boost::json::object& obj, std::string_view key,
                const boost::json::object** out);
Error GetArray(const boost::json::object& obj, std::string_view key,
               const boost::json::array** out);

// Writes a decoded value with the house conventions. Object keys are sorted
// bytewise when `sort_keys` (map-shaped values), else kept in stored order.
void WriteValue(Writer& w, const boost::json::value& v, bool sort_keys = true);

}  // namespace ostrane::platform::json
