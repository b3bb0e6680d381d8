/*
 * Holds one ClickHouse column in memory and converts it to and from the wire's block layout,
 * checking type and range as values come in. OfType turns a type name into a Kind, and the kind
 * picks the store: uints_, ints_, floats_, or bytes_ with ends_ for strings. Append and Decode add
 * rows to that store, PopBack takes back the last one, Encode writes them out, and the typed
 * getters read by row index. A row must add one value to its store, null or not, plus one nulls_
 * byte if the column is nullable, or the indexes drift apart.
 */
#include <cmath>
#include <limits>

#include "platform/clickhouse/clickhouse.h"
#include "platform/clickhouse/wire.h"

namespace ostrane::platform::clickhouse {

namespace {

using Kind = Column::Kind;

struct KindInfo {
  std::string_view name;
  Kind kind;
  size_t width;  // bytes per value on the wire; 0 for strings
};

// FixedString is absent because its width comes from the type text, so OfType parses it before
// searching here. A width must equal the size of the type Decode loads for that kind: Decode
// checks and skips rows * width bytes but steps through them by sizeof.
constexpr KindInfo kKinds[] = {
    {"String", Kind::kString, 0},     {"Int8", Kind::kInt8, 1},       {"Int16", Kind::kInt16, 2},
    {"Int32", Kind::kInt32, 4},       {"Int64", Kind::kInt64, 8},     {"UInt8", Kind::kUInt8, 1},
    {"UInt16", Kind::kUInt16, 2},     {"UInt32", Kind::kUInt32, 4},   {"UInt64", Kind::kUInt64, 8},
    {"Float32", Kind::kFloat32, 4},   {"Float64", Kind::kFloat64, 8}, {"Date", Kind::kDate, 2},
    {"DateTime", Kind::kDateTime, 4},
};

size_t WidthOf(Kind k) {
  for (const KindInfo& i : kKinds) {
    if (i.kind == k) {
      return i.width;
    }
  }
  return 0;
}

// Date and DateTime count as unsigned because they are kept in uints_ as days and seconds since
// the epoch. A new kind must fall under the right predicate, since these choose the store in
// Append, PopBack and the getters.
bool IsUnsigned(Kind k) {
  return k == Kind::kUInt8 || k == Kind::kUInt16 || k == Kind::kUInt32 || k == Kind::kUInt64 ||
         k == Kind::kDate || k == Kind::kDateTime;
}
bool IsSigned(Kind k) {
  return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
}
bool IsFloat(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }
bool IsString(Kind k) { return k == Kind::kString || k == Kind::kFixedString; }

uint64_t unsignedMax(Kind k) {
  switch (k) {
    case Kind::kUInt8:
      return 0xff;
    case Kind::kUInt16:
    case Kind::kDate:
      return 0xffff;
    case Kind::kUInt32:
    case Kind::kDateTime:
      return 0xffffffff;
    // UInt64 lands here, so the range check in Append can't reject it.
    default:
      return std::numeric_limits<uint64_t>::max();
  }
}
int64_t signedMin(Kind k) {
  switch (k) {
    case Kind::kInt8:
      return std::numeric_limits<int8_t>::min();
    case Kind::kInt16:
      return std::numeric_limits<int16_t>::min();
    case Kind::kInt32:
      return std::numeric_limits<int32_t>::min();
    default:
      return std::numeric_limits<int64_t>::min();
  }
}
int64_t signedMax(Kind k) {
  switch (k) {
    case Kind::kInt8:
      return std::numeric_limits<int8_t>::max();
    case Kind::kInt16:
      return std::numeric_limits<int16_t>::max();
    case Kind::kInt32:
      return std::numeric_limits<int32_t>::max();
    default:
      return std::numeric_limits<int64_t>::max();
  }
}

const char* valueName(const Value& v) {
  // Indexed by the variant's active alternative, so the order must follow the declaration of
  // Value.
  static constexpr const char* kNames[] = {"null",   "string", "int64", "uint64",
                                           "double", "bool",   "time"};
  return kNames[v.index()];
}

// Rounds toward negative infinity where C++ division truncates toward zero: -1 / 86400 gives 0,
// but floorDiv(-1, 86400) gives -1. Append relies on this to see times just before the epoch as
// negative.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Keeps the full type text in type_ even when a wrapper is stripped for parsing, because Conn
// sends that text back in insert blocks and compares it between result blocks.
Result<Column> Column::OfType(std::string name, std::string type) {
  Column c;
  c.name_ = std::move(name);
  c.type_ = type;
  std::string_view t = type;
  if (t.starts_with("Nullable(") && t.ends_with(")")) {
    c.nullable_ = true;
    // Nine characters of prefix and one closing parenthesis go: "Nullable(Int8)" has 14
    // characters, so 4 remain from offset 9, "Int8". The rest is parsed as usual, which lets
    // FixedString and DateTime with a zone be nullable too.
    t = t.substr(9, t.size() - 10);
  }
  if (t.starts_with("FixedString(") && t.ends_with(")")) {
    std::string_view n = t.substr(12, t.size() - 13);
    size_t width = 0;
    for (char ch : n) {
      // The bound is tested before the multiplication, so width can't overflow however many digits
      // follow. The largest width that gets through is 1,000,000 * 10 + 9.
      if (ch < '0' || ch > '9' || width > 1'000'000) {
        return Error("unsupported column type \"" + type + "\"");
      }
      width = width * 10 + static_cast<size_t>(ch - '0');
    }
    if (n.empty() || width == 0) {
      return Error("unsupported column type \"" + type + "\"");
    }
    c.kind_ = Kind::kFixedString;
    c.fixed_ = width;
    return c;
  }
  // DateTime carries its zone in the type name; the values are UTC seconds.
  if (t.starts_with("DateTime(") && t.ends_with(")")) {
    t = "DateTime";
  }
  for (const KindInfo& i : kKinds) {
    if (t == i.name) {
      c.kind_ = i.kind;
      return c;
    }
  }
  return Error("unsupported column type \"" + type + "\"");
}

// Nulls are counted as well, since they store a default value.
size_t Column::size_of_values() const {
  if (IsString(kind_)) {
    return ends_.size();
  }
  if (IsSigned(kind_)) {
    return ints_.size();
  }
  if (IsFloat(kind_)) {
    return floats_.size();
  }
  return uints_.size();
}

// Checks the value fully before touching any store, so a rejected value leaves the column as it
// was. Conversions are narrow: integer columns take integers and bools but no doubles, float
// columns take doubles and integers but no bools, and only Date and DateTime take a time.
Error Column::Append(const Value& v) {
  auto unsupported = [&] {
    return Error("column " + name_ + " (" + type_ + "): cannot store a " + valueName(v));
  };
  auto outOfRange = [&](const std::string& text) {
    return Error("column " + name_ + " (" + type_ + "): value " + text + " out of range");
  };
  if (std::holds_alternative<std::nullptr_t>(v)) {
    if (!nullable_) {
      return unsupported();
    }
    nulls_.push_back(1);
    // A null still occupies a (default) value on the wire.
    if (IsString(kind_)) {
      // Repeating the current end records an empty string. For a FixedString, Encode pads it to
      // full width.
      ends_.push_back(bytes_.size());
    } else if (IsSigned(kind_)) {
      ints_.push_back(0);
    } else if (IsFloat(kind_)) {
      floats_.push_back(0);
    } else {
      uints_.push_back(0);
    }
    return Error();
  }

  if (IsString(kind_)) {
    const auto* s = std::get_if<std::string_view>(&v);
    if (s == nullptr) {
      return unsupported();
    }
    // Shorter strings are accepted and stored unpadded; the zero bytes are added in Encode.
    if (kind_ == Kind::kFixedString && s->size() > fixed_) {
      return Error("column " + name_ + " (" + type_ + "): string of " + std::to_string(s->size()) +
                   " bytes is too long");
    }
    bytes_.append(*s);
    ends_.push_back(bytes_.size());
  } else if (IsUnsigned(kind_)) {
    uint64_t u = 0;
    if (const auto* i = std::get_if<int64_t>(&v)) {
      if (*i < 0) {
        return outOfRange(std::to_string(*i));
      }
      u = static_cast<uint64_t>(*i);
    } else if (const auto* p = std::get_if<uint64_t>(&v)) {
      u = *p;
    } else if (const auto* b = std::get_if<bool>(&v)) {
      u = *b ? 1 : 0;
    } else if (const auto* tp = std::get_if<TimePoint>(&v);
               tp != nullptr && (kind_ == Kind::kDateTime || kind_ == Kind::kDate)) {
      // Half a second before the epoch is -500,000,000 ns, which floors to -1 second and is
      // refused below; truncation would have stored it as 0. For a Date, second 86,399 is still
      // day 0 and 86,400 is day 1.
      int64_t secs = floorDiv(
          std::chrono::duration_cast<std::chrono::nanoseconds>(tp->time_since_epoch()).count(),
          1'000'000'000);
      int64_t n = kind_ == Kind::kDate ? floorDiv(secs, 86400) : secs;
      if (n < 0) {
        return outOfRange(std::to_string(n));
      }
      u = static_cast<uint64_t>(n);
    } else {
      return unsupported();
    }
    // Encode casts to the wire width without looking, so this is where 300 for a UInt8 must be
    // stopped; it would otherwise go out as 44.
    if (u > unsignedMax(kind_)) {
      return outOfRange(std::to_string(u));
    }
    uints_.push_back(u);
  } else if (IsSigned(kind_)) {
    int64_t i = 0;
    if (const auto* p = std::get_if<int64_t>(&v)) {
      i = *p;
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      // Compared as unsigned before the cast, because a value above the int64 maximum would turn
      // negative and could then pass the check below.
      if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return outOfRange(std::to_string(*u));
      }
      i = static_cast<int64_t>(*u);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      i = *b ? 1 : 0;
    } else {
      return unsupported();
    }
    if (i < signedMin(kind_) || i > signedMax(kind_)) {
      return outOfRange(std::to_string(i));
    }
    ints_.push_back(i);
  } else {
    double d = 0;
    if (const auto* p = std::get_if<double>(&v)) {
      d = *p;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      // Integers beyond 2^53 may be rounded: 9007199254740993 is stored as 9007199254740992.
      d = static_cast<double>(*i);
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      d = static_cast<double>(*u);
    } else {
      return unsupported();
    }
    floats_.push_back(d);
  }
  if (nullable_) {
    nulls_.push_back(0);
  }
  return Error();
}

// Undoes the last successful Append, so a caller can drop a half-built row from the columns
// already filled. The column must hold at least one value, since pop_back on an empty vector is
// undefined.
void Column::PopBack() {
  if (nullable_ && !nulls_.empty()) {
    nulls_.pop_back();
  }
  if (IsString(kind_)) {
    ends_.pop_back();
    // The new last end is where the removed string began. With "ab" and "cde" the ends are 2 and
    // 5; popping leaves 2 and cuts bytes_ to "ab".
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
  } else if (IsSigned(kind_)) {
    ints_.pop_back();
  } else if (IsFloat(kind_)) {
    floats_.pop_back();
  } else {
    uints_.pop_back();
  }
}

// Appends to out the null map for all rows, one byte each, and then the values. Decode reads the
// same order.
void Column::Encode(std::string& out) const {
  if (nullable_) {
    out.append(reinterpret_cast<const char*>(nulls_.data()), nulls_.size());
  }
  switch (kind_) {
    case Kind::kString:
    case Kind::kFixedString: {
      // Only an estimate to limit reallocation: two bytes for each String length prefix, or the
      // full width for each FixedString.
      out.reserve(out.size() + bytes_.size() +
                  ends_.size() * (kind_ == Kind::kString ? 2 : fixed_));
      size_t begin = 0;
      for (size_t end : ends_) {
        std::string_view v(bytes_.data() + begin, end - begin);
        if (kind_ == Kind::kString) {
          wire::PutString(out, v);
        } else {
          out.append(v);
          out.append(fixed_ - v.size(), '\0');
        }
        begin = end;
      }
      return;
    }
    // The casts lose nothing for integers, because Append range-checked the values and Decode
    // loaded them from the same width.
    case Kind::kInt8:
      for (int64_t v : ints_) wire::PutFixed(out, static_cast<int8_t>(v));
      return;
    case Kind::kInt16:
      for (int64_t v : ints_) wire::PutFixed(out, static_cast<int16_t>(v));
      return;
    case Kind::kInt32:
      for (int64_t v : ints_) wire::PutFixed(out, static_cast<int32_t>(v));
      return;
    case Kind::kInt64:
      for (int64_t v : ints_) wire::PutFixed(out, v);
      return;
    case Kind::kUInt8:
      for (uint64_t v : uints_) wire::PutFixed(out, static_cast<uint8_t>(v));
      return;
    case Kind::kUInt16:
    case Kind::kDate:
      for (uint64_t v : uints_) wire::PutFixed(out, static_cast<uint16_t>(v));
      return;
    case Kind::kUInt32:
    case Kind::kDateTime:
      for (uint64_t v : uints_) wire::PutFixed(out, static_cast<uint32_t>(v));
      return;
    case Kind::kUInt64:
      for (uint64_t v : uints_) wire::PutFixed(out, v);
      return;
    case Kind::kFloat32:
      for (double v : floats_) wire::PutFixed(out, static_cast<float>(v));
      return;
    case Kind::kFloat64:
      for (double v : floats_) wire::PutFixed(out, v);
      return;
  }
}

// Adds rows values behind those already held, so successive blocks build up one column. A failure
// part way leaves the column uneven, and it should then be discarded.
Error Column::Decode(wire::Reader& in, size_t rows) {
  if (nullable_) {
    const size_t old = nulls_.size();
    nulls_.resize(old + rows);
    if (Error e = in.Bytes(nulls_.data() + old, rows); !e.ok()) {
      return e;
    }
  }
  if (kind_ == Kind::kString || kind_ == Kind::kFixedString) {
    ends_.reserve(ends_.size() + rows);
    for (size_t r = 0; r < rows; ++r) {
      uint64_t n = fixed_;
      if (kind_ == Kind::kString) {
        if (Error e = in.VarUInt(n); !e.ok()) {
          return e;
        }
        // Checked before Need, so a corrupt length is refused before the reader tries to buffer
        // that much.
        if (n > wire::kMaxStringBytes) {
          return Error("string of " + std::to_string(n) + " bytes is too long");
        }
      }
      if (Error e = in.Need(n); !e.ok()) {
        return e;
      }
      bytes_.append(in.data(), n);
      in.Skip(n);
      ends_.push_back(bytes_.size());
    }
    return Error();
  }
  const size_t width = WidthOf(kind_);
  // Dividing the limit avoids computing rows * width before it is known not to overflow.
  if (width == 0 || rows > wire::kMaxStringBytes / width) {
    return Error("block too large");
  }
  if (Error e = in.Need(rows * width); !e.ok()) {
    return e;
  }
  // Taken after Need, because buffering more input can move the bytes.
  const char* p = in.data();
  auto load = [&](auto zero) {
    decltype(zero) v;
    // Copied with memcpy because p may be unaligned: strings of arbitrary length can precede this
    // column.
    std::memcpy(&v, p, sizeof(v));
    p += sizeof(v);
    return v;
  };
  for (size_t r = 0; r < rows; ++r) {
    switch (kind_) {
      case Kind::kInt8:
        ints_.push_back(load(int8_t{}));
        break;
      case Kind::kInt16:
        ints_.push_back(load(int16_t{}));
        break;
      case Kind::kInt32:
        ints_.push_back(load(int32_t{}));
        break;
      case Kind::kInt64:
        ints_.push_back(load(int64_t{}));
        break;
      case Kind::kUInt8:
        uints_.push_back(load(uint8_t{}));
        break;
      case Kind::kUInt16:
      case Kind::kDate:
        uints_.push_back(load(uint16_t{}));
        break;
      case Kind::kUInt32:
      case Kind::kDateTime:
        uints_.push_back(load(uint32_t{}));
        break;
      case Kind::kUInt64:
        uints_.push_back(load(uint64_t{}));
        break;
      case Kind::kFloat32:
        floats_.push_back(load(float{}));
        break;
      case Kind::kFloat64:
        floats_.push_back(load(double{}));
        break;
      default:
        break;
    }
  }
  in.Skip(rows * width);
  return Error();
}

// The view points into bytes_, so it lasts only until the column changes or goes away. Like the
// other getters, it expects a row in range and ignores nulls_, returning whatever value is stored
// beside the null flag.
Result<std::string_view> Column::String(size_t row) const {
  if (!IsString(kind_)) {
    return Error("column " + name_ + ": converting " + type_ + " to string is unsupported");
  }
  const size_t begin = row == 0 ? 0 : ends_[row - 1];
  return std::string_view(bytes_.data() + begin, ends_[row] - begin);
}

Result<uint64_t> Column::UInt(size_t row) const {
  if (IsUnsigned(kind_)) {
    return uints_[row];
  }
  // Convertibility depends on the value and not just the type: in an Int32 column 5 is returned,
  // while -1 gives the error.
  if (IsSigned(kind_) && ints_[row] >= 0) {
    return static_cast<uint64_t>(ints_[row]);
  }
  return Error("column " + name_ + ": converting " + type_ + " to uint64 is unsupported");
}

Result<int64_t> Column::Int(size_t row) const {
  if (IsSigned(kind_)) {
    return ints_[row];
  }
  if (IsUnsigned(kind_) &&
      uints_[row] <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(uints_[row]);
  }
  return Error("column " + name_ + ": converting " + type_ + " to int64 is unsupported");
}

// Integer columns are not converted here, although Append takes integers into float columns.
Result<double> Column::Float(size_t row) const {
  if (IsFloat(kind_)) {
    return floats_[row];
  }
  return Error("column " + name_ + ": converting " + type_ + " to float64 is unsupported");
}

Result<TimePoint> Column::Time(size_t row) const {
  if (kind_ == Kind::kDateTime) {
    return TimePoint(std::chrono::seconds(uints_[row]));
  }
  if (kind_ == Kind::kDate) {
    // Day 19,000 becomes second 1,641,600,000, midnight UTC of that day.
    return TimePoint(std::chrono::seconds(uints_[row] * 86400));
  }
  return Error("column " + name_ + ": converting " + type_ + " to time is unsupported");
}

}  // namespace ostrane::platform::clickhouse
