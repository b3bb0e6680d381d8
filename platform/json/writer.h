#pragma once
// The one JSON encoder of the service, with the house conventions:
//   - keys in the order they are written (callers write declaration order;
//     map-shaped bodies sort their keys bytewise first);
//   - strings: '"' and '\\' escaped, \n \r \t as such, other control
//     characters as \u00XX, '<' '>' '&' as \u003c \u003e \u0026, U+2028 and
//     U+2029 as \u2028 \u2029, invalid UTF-8 replaced by U+FFFD;
//   - doubles: shortest text that reads back to the same value, plain decimal
//     for 1e-6 <= |x| < 1e21, otherwise exponent form "1e-07" / "1e+21";
//     NaN and infinities are written as null (never raw);
//   - Finish() appends the single line feed that ends every answer.
// Commas are tracked by the writer; callers close what they open.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrane::platform::json {

class Writer {
 public:
  Writer() { out_.reserve(256); }
  explicit Writer(std::string&& reuse) : out_(std::move(reuse)) { out_.clear(); }
  // Goes on after what `text` holds: an object or array opened there, with
  // a member written already (the next takes a comma). Take gives it all.
  struct Continue {};
  Writer(std::string&& text, Continue) : out_(std::move(text)), need_comma_(true) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  // A key the caller knows to need no escaping (a literal checked when the
  // program was compiled): copied as it stands.
  Writer& PlainKey(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Double(double value);
  // A 32-bit float is widened to double first (0.85f -> 0.8500000238418579).
  Writer& Float(float value) { return Double(static_cast<double>(value)); }
  Writer& Bool(bool value);
  Writer& Null();
  // Inserts already-encoded JSON as one value.
  Writer& Raw(std::string_view json);

  // Key + value shorthands.
  Writer& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  Writer& FieldInt(std::string_view key, int64_t value) { return Key(key).Int(value); }
  Writer& FieldBool(std::string_view key, bool value) { return Key(key).Bool(value); }
  Writer& FieldDouble(std::string_view key, double value) { return Key(key).Double(value); }

  // Appends the final line feed.
  Writer& Finish();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear() {
    out_.clear();
    need_comma_ = false;
  }

 private:
  // Keys up to this length take the inline path of Key.
  static constexpr size_t kShortKey = 48;
  void BeforeValue();
  Writer& QuotedKey(std::string_view key);
  std::string out_;
  bool need_comma_ = false;
};

// Appends `s` as a JSON string literal (with quotes) using the rules above.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the house text of a double.
void AppendDouble(std::string& out, double v);

}  // namespace ostrane::platform::json
