/*
 * Encodes and decodes protobuf messages directly on strings and byte views. Writing goes through
 * the Append helpers, which emit a tag and a value and leave out defaults. Reading goes through
 * ParseMessage, which takes tags off a Reader, looks up the expected wire type in a table, and
 * either hands the field to the message's lambda or skips it. Errors end the parse at once and
 * leave the output partly filled, so a caller must not use it after a failure.
 */
#include "internal/pii/wire.h"

#include <cmath>
#include <cstring>

#include "platform/base/utf8.h"

namespace ostrane::pii::wire {

namespace {

// The low three bits of a tag. Values 6 and 7 are reserved and end up in the default case of Skip,
// which rejects them.
enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// Seven bits per byte, lowest first, the top bit meaning that more follow: 300 is written as ac
// 02. Zero still takes one byte.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 4 with kLen gives 4 * 8 + 2 = 0x22. Fields up to 15 fit in one tag byte.
void AppendTag(std::string& out, uint32_t field, WireType type) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | type);
}

void AppendString(std::string& out, uint32_t field, std::string_view s) {
  if (s.empty()) {
    return;
  }
  AppendTag(out, field, kLen);
  AppendVarint(out, s.size());
  out.append(s);
}

// Must count exactly what AppendVarint writes, since length prefixes are computed from it before
// the data exists.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// int32 and int64 fields: a negative value is its 64-bit two's complement,
// ten bytes on the wire.
void AppendInt(std::string& out, uint32_t field, int64_t v) {
  if (v != 0) {
    AppendTag(out, field, kVarint);
    AppendVarint(out, static_cast<uint64_t>(v));
  }
}

// Mirrors AppendString, down to the empty string that takes no bytes. "PERSON" in field 1 takes 1
// + 1 + 6 = 8.
size_t StringFieldSize(uint32_t field, std::string_view s) {
  return s.empty() ? 0 : VarintSize(field << 3) + VarintSize(s.size()) + s.size();
}

void AppendBool(std::string& out, uint32_t field, bool b) {
  if (b) {
    AppendTag(out, field, kVarint);
    out.push_back(1);
  }
}

void AppendFloat(std::string& out, uint32_t field, float f) {
  // -0.0f compares equal to 0 but its bits are not zero, and protobuf sends it; the sign test
  // keeps it.
  if (f == 0 && !std::signbit(f)) {
    return;
  }
  AppendTag(out, field, kFixed32);
  char b[4];
  std::memcpy(b, &f, 4);  // little-endian, as the wire form
  out.append(b, 4);
}

// A cursor over one message's bytes.
class Reader {
 public:
  // Borrows the bytes: they must outlive the reader and the views that Bytes hands out.
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool done() const { return p_ == end_; }

  bool Varint(uint64_t& v) {
    v = 0;
    // Shifts 0 to 63 allow ten bytes, the longest form of a 64-bit value. If the tenth still has
    // its top bit set, the loop ends and the varint is rejected.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) {
        return false;
      }
      const auto b = static_cast<unsigned char>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        return true;
      }
    }
    return false;
  }

  bool Bytes(std::string_view& s) {
    uint64_t n = 0;
    // The length is compared with what is left before the pointer moves; a huge n added to p_
    // first could wrap around and pass a later check.
    if (!Varint(n) || n > static_cast<uint64_t>(end_ - p_)) {
      return false;
    }
    s = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }

  bool Fixed32(uint32_t& v) {
    if (end_ - p_ < 4) {
      return false;
    }
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return true;
  }

  // Skips one field of the given wire type (a group up to its end tag).
  bool Skip(uint32_t type, uint32_t field, int depth = 0) {
    uint64_t v = 0;
    uint32_t f = 0;
    std::string_view s;
    switch (type) {
      case kVarint:
        return Varint(v);
      case kFixed64:
        if (end_ - p_ < 8) {
          return false;
        }
        p_ += 8;
        return true;
      case kLen:
        return Bytes(s);
      case kFixed32:
        return Fixed32(f);
      case kStartGroup:
        // Groups nest by recursion, so input could otherwise exhaust the stack. The outermost has
        // depth 0: 64 levels are accepted, the next is refused.
        if (depth >= 64) {
          return false;
        }
        for (;;) {
          uint64_t tag = 0;
          if (!Varint(tag) || tag > 0xffffffffu || (tag >> 3) == 0) {
            return false;
          }
          const auto inner = static_cast<uint32_t>(tag >> 3);
          const auto innerType = static_cast<uint32_t>(tag & 7);
          // An end tag must carry the number of the group it closes: 0b is closed by 0c, while 0b
          // 14 closes field 2 inside field 1 and fails.
          if (innerType == kEndGroup) {
            return inner == field;
          }
          if (!Skip(innerType, inner, depth + 1)) {
            return false;
          }
        }
      default:  // an end tag without its start, reserved types
        return false;
    }
  }

 private:
  const char* p_;
  const char* end_;
};

// The next tag, or false at the end of the message or on a bad tag.
bool NextTag(Reader& r, uint32_t& field, uint32_t& type, bool& bad) {
  // A false return has two meanings, the regular end or a malformed tag; bad tells them apart, and
  // ParseMessage checks it after its loop.
  bad = false;
  if (r.done()) {
    return false;
  }
  uint64_t tag = 0;
  if (!r.Varint(tag) || tag > 0xffffffffu || (tag >> 3) == 0) {
    bad = true;
    return false;
  }
  field = static_cast<uint32_t>(tag >> 3);
  type = static_cast<uint32_t>(tag & 7);
  return true;
}

const Error kTruncated("proto: cannot parse invalid wire-format data");
const Error kBadUTF8("proto: string field contains invalid UTF-8");

Error ReadString(Reader& r, std::string_view& out) {
  if (!r.Bytes(out)) {
    return kTruncated;
  }
  // The view is already set when this check fails, so out is meaningful only on success.
  if (!IsValidUTF8(out)) {
    return kBadUTF8;
  }
  return Error();
}

Error ReadString(Reader& r, std::string& out) {
  std::string_view s;
  if (Error err = ReadString(r, s); !err.ok()) {
    return err;
  }
  out.assign(s);
  return Error();
}

Error ReadBool(Reader& r, bool& out) {
  uint64_t v = 0;
  if (!r.Varint(v)) {
    return kTruncated;
  }
  // Any nonzero varint is true, so ff 01 (255) counts like 01.
  out = v != 0;
  return Error();
}

Error ReadFloat(Reader& r, float& out) {
  uint32_t bits = 0;
  if (!r.Fixed32(bits)) {
    return kTruncated;
  }
  std::memcpy(&out, &bits, 4);
  return Error();
}

Error ReadInt32(Reader& r, int32_t& out) {
  uint64_t v = 0;
  if (!r.Varint(v)) {
    return kTruncated;
  }
  // Keeps the low 32 bits. The ten-byte form of -1 is cut to 0xffffffff and becomes -1 again.
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return Error();
}

// The wire type each known field is written with; a field that arrives with
// another is an unknown field and skipped, as protobuf does.
constexpr uint32_t kNoField = 8;
// Indexed by field number. Slot 0 is a filler, and 8 cannot equal a three-bit wire type. A new
// field needs its entry here and its case in the matching switch, whose default branch serves the
// last field or it would be read as that one.
constexpr uint32_t kEntityTypes[] = {kNoField, kLen, kLen, kLen, kVarint, kVarint, kFixed32, kLen};
constexpr uint32_t kResponseTypes[] = {kNoField, kLen, kLen, kVarint};
constexpr uint32_t kRequestTypes[] = {kNoField, kLen, kLen, kLen, kLen};
constexpr uint32_t kOptionsTypes[] = {kNoField, kVarint, kFixed32, kVarint};

template <size_t N, class Known>
Error ParseMessage(std::string_view in, const uint32_t (&types)[N], Known known) {
  Reader r(in);
  uint32_t field = 0, type = 0;
  bool bad = false;
  while (NextTag(r, field, type, bad)) {
    // The bound is tested before the table is indexed. The lambda must then consume exactly this
    // field's value, or the next tag would be read from the middle of it.
    if (field < N && types[field] == type) {
      if (Error err = known(r, field); !err.ok()) {
        return err;
      }
    } else if (!r.Skip(type, field)) {
      return kTruncated;
    }
  }
  return bad ? kTruncated : Error();
}

Error ParseEntity(std::string_view in, Entity& e) {
  return ParseMessage(in, kEntityTypes, [&e](Reader& r, uint32_t field) {
    switch (field) {
      case 1:
        return ReadString(r, e.EntityType);
      case 2:
        return ReadString(r, e.OriginalValue);
      case 3:
        return ReadString(r, e.Pseudonym);
      case 4:
        return ReadInt32(r, e.Start);
      case 5:
        return ReadInt32(r, e.End);
      case 6:
        return ReadFloat(r, e.Confidence);
      default:
        return ReadString(r, e.DetectionLayer);
    }
  });
}

// Assigns just the fields present, into the same Request, which is what makes repeated options
// merge instead of resetting earlier values.
Error ParseOptions(std::string_view in, Request& out) {
  return ParseMessage(in, kOptionsTypes, [&out](Reader& r, uint32_t field) {
    switch (field) {
      case 1:
        return ReadBool(r, out.enable_ner);
      case 2:
        return ReadFloat(r, out.confidence_threshold);
      default:
        return ReadBool(r, out.zero_retention);
    }
  });
}

}  // namespace

// Fields go out in ascending number, which the byte-for-byte match with protobuf depends on.
void AppendRequest(std::string& out, const Request& req) {
  AppendString(out, 1, req.text);
  AppendString(out, 2, req.tenant_id);
  AppendString(out, 3, req.request_id);
  // Nine bytes at most: a short string, without an allocation.
  std::string options;
  AppendBool(options, 1, req.enable_ner);
  AppendFloat(options, 2, req.confidence_threshold);
  AppendBool(options, 3, req.zero_retention);
  // Written even when options is empty, giving 22 00: the receiver then sees the options as
  // present with default values.
  AppendTag(out, 4, kLen);
  AppendVarint(out, options.size());
  out.append(options);
}

Error ParseRequest(std::string_view in, Request& out) {
  return ParseMessage(in, kRequestTypes, [&out](Reader& r, uint32_t field) {
    std::string_view sub;
    switch (field) {
      case 1:
        return ReadString(r, out.text);
      case 2:
        return ReadString(r, out.tenant_id);
      case 3:
        return ReadString(r, out.request_id);
      default:
        if (!r.Bytes(sub)) {
          return kTruncated;
        }
        return ParseOptions(sub, out);
    }
  });
}

void AppendResponseText(std::string& out, std::string_view anonymized_text) {
  AppendString(out, 1, anonymized_text);
}

void AppendResponseEntity(std::string& out, const Entity& e) {
  // The length comes first: the fields are sized, then written.
  const auto intSize = [](int32_t v) {
    // Widening through int64_t extends the sign, so a negative offset counts 1 + 10 = 11 bytes, as
    // AppendInt writes it.
    return v == 0 ? 0 : 1 + VarintSize(static_cast<uint64_t>(int64_t{v}));
  };
  // The same test as in AppendFloat. If the two disagreed, the length prefix would be wrong and
  // the reader would lose its place in the message.
  const bool confidence = !(e.Confidence == 0 && !std::signbit(e.Confidence));
  const size_t n = StringFieldSize(1, e.EntityType) + StringFieldSize(2, e.OriginalValue) +
                   StringFieldSize(3, e.Pseudonym) + intSize(e.Start) + intSize(e.End) +
                   (confidence ? 5 : 0) + StringFieldSize(7, e.DetectionLayer);
  // With all fields at their defaults n is 0 and 12 00 is still written, so the entity keeps its
  // place in the list.
  AppendTag(out, 2, kLen);
  AppendVarint(out, n);
  AppendString(out, 1, e.EntityType);
  AppendString(out, 2, e.OriginalValue);
  AppendString(out, 3, e.Pseudonym);
  AppendInt(out, 4, e.Start);
  AppendInt(out, 5, e.End);
  AppendFloat(out, 6, e.Confidence);
  AppendString(out, 7, e.DetectionLayer);
}

void AppendProcessingTime(std::string& out, int64_t ms) { AppendInt(out, 3, ms); }

// Adds to the entities already in out, so a fresh result should be passed in.
Error ParseResponse(std::string_view in, DetectResult& out) {
  return ParseMessage(in, kResponseTypes, [&out](Reader& r, uint32_t field) {
    std::string_view sub;
    uint64_t v = 0;
    switch (field) {
      case 1:
        return ReadString(r, out.AnonymizedText);
      case 2:
        if (!r.Bytes(sub)) {
          return kTruncated;
        }
        if (out.Entities.empty()) {
          out.Entities.reserve(8);  // a prompt's entities, without regrowing
        }
        // The entity joins the list before it is parsed; a failure inside it leaves it there half
        // filled.
        return ParseEntity(sub, out.Entities.emplace_back());
      default:
        if (!r.Varint(v)) {
          return kTruncated;
        }
        out.ProcessingTimeMs = static_cast<int64_t>(v);
        return Error();
    }
  });
}

}  // namespace ostrane::pii::wire
