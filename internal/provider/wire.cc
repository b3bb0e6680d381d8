// Chat wire types: a streaming (SAX) decoder over Boost.JSON's basic_parser
// and a direct encoder over the house string and number formatting.
//
// The decoder fills the records while the parser walks the text, so no DOM
// is built. Numbers meant as doubles are re-read from their text with
// std::from_chars: Boost.JSON 1.81 rounds some decimals one unit off, and a
// forwarded temperature must be exactly what the client sent.

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "internal/provider/provider.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace ostrane::provider {

namespace bj = boost::json;

namespace {

// ---- The field tables ----
//
// Each wire record is one table of fields in encoding order: the JSON name,
// what the field holds, whether the encoder leaves it out when empty, and
// where it lives. Decoding, encoding and the null rules all read these
// tables, so a new field is one line.

enum class FieldKind : uint8_t {
  kString,
  kInt,        // int64_t
  kOptInt,     // std::optional<int64_t>, left out when absent
  kOptDouble,  // std::optional<double>, left out when absent
  kBool,
  kObject,   // a nested record (`sub`)
  kObjects,  // a vector of records (`sub`, `vec`)
  kStrings,  // a vector of strings
};

// Operations on a vector of records, whatever the element type.
struct VecOps {
  void (*clear)(void* vec);
  void* (*append)(void* vec);  // a zero element, added at the end
  size_t (*size)(const void* vec);
  const void* (*at)(const void* vec, size_t i);
};

template <class T>
constexpr VecOps kVecOps = {
    [](void* v) { static_cast<std::vector<T>*>(v)->clear(); },
    [](void* v) -> void* {
      // Room for a few at once: a request's messages come two or more.
      auto* vec = static_cast<std::vector<T>*>(v);
      if (vec->capacity() == 0) {
        vec->reserve(4);
      }
      return &vec->emplace_back();
    },
    [](const void* v) { return static_cast<const std::vector<T>*>(v)->size(); },
    [](const void* v, size_t i) -> const void* {
      return &(*static_cast<const std::vector<T>*>(v))[i];
    },
};

struct Record;

struct Field {
  std::string_view name;
  FieldKind kind;
  bool omit_empty;             // encoder: leave out false, "" and []
  void* (*member)(void* rec);  // the field inside its record
  const Record* sub = nullptr;
  const VecOps* vec = nullptr;
};

struct Record {
  const Field* begin;
  const Field* end;
  void (*reset)(void* obj);  // the zero value (an object given as null)

  const Field* Find(bj::string_view key) const {
    for (const Field* f = begin; f != end; ++f) {
      if (f->name.size() == key.size() &&
          std::memcmp(f->name.data(), key.data(), key.size()) == 0) {
        return f;
      }
    }
    return nullptr;
  }
};

template <class T>
void Reset(void* obj) {
  *static_cast<T*>(obj) = T{};
}

// The member `P` (&Record::Field) of a record given untyped.
template <class>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
  using Record = T;
};
template <auto P>
void* Member(void* r) {
  return &(static_cast<typename MemberOf<decltype(P)>::Record*>(r)->*P);
}

const Field kMessageFields[] = {
    {"role", FieldKind::kString, false, Member<&Message::Role>},
    {"content", FieldKind::kString, false, Member<&Message::Content>},
};
const Record kMessage = {std::begin(kMessageFields), std::end(kMessageFields), Reset<Message>};

const Field kRequestFields[] = {
    {"model", FieldKind::kString, false, Member<&ChatRequest::Model>},
    {"messages", FieldKind::kObjects, false, Member<&ChatRequest::Messages>, &kMessage,
     &kVecOps<Message>},
    {"stream", FieldKind::kBool, true, Member<&ChatRequest::Stream>},
    {"temperature", FieldKind::kOptDouble, true, Member<&ChatRequest::Temperature>},
    {"max_tokens", FieldKind::kOptInt, true, Member<&ChatRequest::MaxTokens>},
    {"top_p", FieldKind::kOptDouble, true, Member<&ChatRequest::TopP>},
    {"n", FieldKind::kOptInt, true, Member<&ChatRequest::N>},
    {"stop", FieldKind::kStrings, true, Member<&ChatRequest::Stop>},
    {"user", FieldKind::kString, true, Member<&ChatRequest::User>},
};
const Record kRequest = {std::begin(kRequestFields), std::end(kRequestFields), Reset<ChatRequest>};

const Field kChoiceFields[] = {
    {"index", FieldKind::kInt, false, Member<&Choice::Index>},
    {"message", FieldKind::kObject, false, Member<&Choice::Message>, &kMessage},
    {"finish_reason", FieldKind::kString, false, Member<&Choice::FinishReason>},
};
const Record kChoice = {std::begin(kChoiceFields), std::end(kChoiceFields), Reset<Choice>};

const Field kUsageFields[] = {
    {"prompt_tokens", FieldKind::kInt, false, Member<&Usage::PromptTokens>},
    {"completion_tokens", FieldKind::kInt, false, Member<&Usage::CompletionTokens>},
    {"total_tokens", FieldKind::kInt, false, Member<&Usage::TotalTokens>},
};
const Record kUsage = {std::begin(kUsageFields), std::end(kUsageFields), Reset<Usage>};

const Field kResponseFields[] = {
    {"id", FieldKind::kString, false, Member<&ChatResponse::ID>},
    {"object", FieldKind::kString, false, Member<&ChatResponse::Object>},
    {"created", FieldKind::kInt, false, Member<&ChatResponse::Created>},
    {"model", FieldKind::kString, false, Member<&ChatResponse::Model>},
    {"choices", FieldKind::kObjects, false, Member<&ChatResponse::Choices>, &kChoice,
     &kVecOps<Choice>},
    {"usage", FieldKind::kObject, false, Member<&ChatResponse::Usage>, &kUsage},
};
const Record kResponse = {std::begin(kResponseFields), std::end(kResponseFields),
                          Reset<ChatResponse>};

// The Go-style kind word of a value, for type errors.
enum class Kind { kString, kNumber, kBoolean, kArray, kObject };

const char* KindWord(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// The basic_parser handler: fills one record through its table while the
// parser walks the text.
class Decoder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Decoder(ChatRequest* req) : root_rec_(&kRequest), root_(req) { stack_.reserve(8); }
  explicit Decoder(ChatResponse* resp) : root_rec_(&kResponse), root_(resp) { stack_.reserve(8); }

  const std::string& failure() const { return failure_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    Target t = Current();
    if (t.root) {
      stack_.push_back(Frame{.rec = root_rec_, .obj = root_});
      return true;
    }
    if (t.skip()) {
      stack_.push_back(Frame{});
      return true;
    }
    if (t.element && t.field->kind == FieldKind::kObjects) {
      size_t index = t.field->vec->size(t.owner);
      void* obj = t.field->vec->append(t.owner);
      stack_.push_back(Frame{.rec = t.field->sub, .obj = obj, .index = index});
      return true;
    }
    if (!t.element && t.field->kind == FieldKind::kObject) {
      void* obj = t.field->member(t.owner);
      t.field->sub->reset(obj);
      stack_.push_back(Frame{.rec = t.field->sub, .obj = obj, .via = t.field});
      return true;
    }
    return Mismatch(t, Kind::kObject, ec);
  }

  bool on_object_end(std::size_t, bj::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    Target t = Current();
    if (t.skip()) {
      stack_.push_back(Frame{});
      return true;
    }
    if (!t.root && !t.element &&
        (t.field->kind == FieldKind::kObjects || t.field->kind == FieldKind::kStrings)) {
      void* vec = t.field->member(t.owner);
      if (t.field->kind == FieldKind::kObjects) {
        t.field->vec->clear(vec);
      } else {
        static_cast<std::vector<std::string>*>(vec)->clear();
      }
      stack_.push_back(Frame{.array = t.field, .vec = vec, .via = t.field});
      return true;
    }
    return Mismatch(t, Kind::kArray, ec);
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    bj::string_view k = s;
    if (!scratch_.empty()) {
      scratch_.append(s.data(), s.size());
      k = bj::string_view(scratch_.data(), scratch_.size());
    }
    const Frame& f = stack_.back();
    key_ = f.rec != nullptr ? f.rec->Find(k) : nullptr;
    scratch_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    Target t = Current();
    std::string* dst = nullptr;
    if (!t.root && !t.skip()) {
      if (t.element && t.field->kind == FieldKind::kStrings) {
        dst = &static_cast<std::vector<std::string>*>(t.owner)->emplace_back();
      } else if (!t.element && t.field->kind == FieldKind::kString) {
        dst = static_cast<std::string*>(t.field->member(t.owner));
      }
    }
    if (dst == nullptr) {
      scratch_.clear();
      if (t.skip()) {
        return true;
      }
      return Mismatch(t, Kind::kString, ec);
    }
    if (scratch_.empty()) {
      dst->assign(s.data(), s.size());
    } else {
      scratch_.append(s.data(), s.size());
      dst->swap(scratch_);
      scratch_.clear();
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(int64_t v, bj::string_view s, bj::error_code& ec) {
    return Number(v, /*exact=*/true, s, ec);
  }

  bool on_uint64(uint64_t v, bj::string_view s, bj::error_code& ec) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Number(0, /*exact=*/false, s, ec);
    }
    return Number(static_cast<int64_t>(v), /*exact=*/true, s, ec);
  }

  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    return Number(0, /*exact=*/false, s, ec);
  }

  bool on_bool(bool b, bj::error_code& ec) {
    Target t = Current();
    if (t.skip()) {
      return true;
    }
    if (!t.root && !t.element && t.field->kind == FieldKind::kBool) {
      *static_cast<bool*>(t.field->member(t.owner)) = b;
      return true;
    }
    return Mismatch(t, Kind::kBoolean, ec);
  }

  bool on_null(bj::error_code&) {
    // null gives the zero value of the field (optional numbers: absent).
    Target t = Current();
    if (t.root || t.skip()) {
      return true;
    }
    if (t.element) {
      if (t.field->kind == FieldKind::kObjects) {
        t.field->vec->append(t.owner);
      } else {
        static_cast<std::vector<std::string>*>(t.owner)->emplace_back();
      }
      return true;
    }
    void* m = t.field->member(t.owner);
    switch (t.field->kind) {
      case FieldKind::kString:
        static_cast<std::string*>(m)->clear();
        break;
      case FieldKind::kInt:
        *static_cast<int64_t*>(m) = 0;
        break;
      case FieldKind::kOptInt:
        static_cast<std::optional<int64_t>*>(m)->reset();
        break;
      case FieldKind::kOptDouble:
        static_cast<std::optional<double>*>(m)->reset();
        break;
      case FieldKind::kBool:
        *static_cast<bool*>(m) = false;
        break;
      case FieldKind::kObject:
        t.field->sub->reset(m);
        break;
      case FieldKind::kObjects:
        t.field->vec->clear(m);
        break;
      case FieldKind::kStrings:
        static_cast<std::vector<std::string>*>(m)->clear();
        break;
    }
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // A container the parser is in: an object (its record), an array (the
  // field it fills), or a value being skipped (neither). For error paths: the
  // field it is the value of, or its index as an array element.
  static constexpr size_t kNoIndex = std::size_t(-1);
  struct Frame {
    const Record* rec = nullptr;
    void* obj = nullptr;
    const Field* array = nullptr;
    void* vec = nullptr;
    const Field* via = nullptr;
    size_t index = kNoIndex;
  };

  // What the value about to be reported goes into: the whole record (root),
  // a field of the innermost object (`owner` is that object), an element of
  // the innermost array (`owner` is the vector), or nothing (skipped).
  struct Target {
    bool root = false;
    bool element = false;
    const Field* field = nullptr;
    void* owner = nullptr;
    bool skip() const { return !root && field == nullptr; }
  };

  Target Current() const {
    if (stack_.empty()) {
      return Target{.root = true};
    }
    const Frame& f = stack_.back();
    if (f.array != nullptr) {
      return Target{.element = true, .field = f.array, .owner = f.vec};
    }
    if (f.rec == nullptr) {
      return Target{};
    }
    return Target{.field = key_, .owner = f.obj};
  }

  // A number for the current target; `exact` when `v` holds it as an
  // int64, else the text `s` (after any parts in scratch_) is re-read.
  bool Number(int64_t v, bool exact, bj::string_view s, bj::error_code& ec) {
    Target t = Current();
    bj::string_view text = s;
    if (!scratch_.empty()) {
      scratch_.append(s.data(), s.size());
      text = bj::string_view(scratch_.data(), scratch_.size());
    }
    FieldKind kind = t.root || t.skip() || t.element ? FieldKind::kString : t.field->kind;
    bool ok = true;
    if (kind == FieldKind::kOptDouble) {
      double d = 0;
      auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        ok = Fail(t, "number " + std::string(text.data(), text.size()) + " out of range", ec);
      } else {
        *static_cast<std::optional<double>*>(t.field->member(t.owner)) = d;
      }
    } else if (kind == FieldKind::kInt || kind == FieldKind::kOptInt) {
      void* m = t.field->member(t.owner);
      int64_t* dst = kind == FieldKind::kInt ? static_cast<int64_t*>(m)
                                             : &static_cast<std::optional<int64_t>*>(m)->emplace();
      if (exact) {
        *dst = v;
      } else {
        ok = IntFromText(t, text, dst, ec);
      }
    } else if (!t.skip()) {
      ok = Mismatch(t, Kind::kNumber, ec);
    }
    scratch_.clear();
    return ok;
  }

  // Integral values written as decimals or with exponents (3.0, 1e3) are
  // accepted; fractions and values beyond 64 bits are not.
  bool IntFromText(const Target& t, bj::string_view text, int64_t* dst, bj::error_code& ec) {
    double d = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    std::string shown(text.data(), text.size());
    if (err != std::errc() || end != text.data() + text.size() ||
        !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Fail(t, "number " + shown + " out of range", ec);
    }
    if (d != std::trunc(d)) {
      return Fail(t, "expected integer, got number " + shown, ec);
    }
    *dst = static_cast<int64_t>(d);
    return true;
  }

  static const char* Want(const Target& t) {
    if (t.root) {
      return "object";
    }
    if (t.element) {
      return t.field->kind == FieldKind::kObjects ? "object" : "string";
    }
    switch (t.field->kind) {
      case FieldKind::kString:
        return "string";
      case FieldKind::kInt:
      case FieldKind::kOptInt:
        return "integer";
      case FieldKind::kOptDouble:
        return "number";
      case FieldKind::kBool:
        return "boolean";
      case FieldKind::kObject:
        return "object";
      case FieldKind::kObjects:
        return "array";
      case FieldKind::kStrings:
        return "array of strings";
    }
    return "value";
  }

  bool Mismatch(const Target& t, Kind got, bj::error_code& ec) {
    std::string text = "expected ";
    text.append(Want(t)).append(", got ").append(KindWord(got));
    return Fail(t, text, ec);
  }

  // Records the failure `field "<path>": <text>` (or just the text at the
  // top level) and stops the parser.
  bool Fail(const Target& t, const std::string& text, bj::error_code& ec) {
    if (t.root) {
      failure_ = text;
    } else {
      failure_ = "field \"" + Path(t) + "\": " + text;
    }
    ec = bj::error::exception;  // any code: the handler's text is reported
    return false;
  }

  // The dotted path of the target, e.g. messages[2].content; an element
  // not yet added is numbered as the next one.
  std::string Path(const Target& t) const {
    std::string path;
    auto add = [&path](std::string_view seg) {
      if (!path.empty() && seg.front() != '[') {
        path.push_back('.');
      }
      path.append(seg);
    };
    for (const Frame& f : stack_) {
      if (f.via != nullptr) {
        add(f.via->name);
      } else if (f.index != kNoIndex) {
        add("[" + std::to_string(f.index) + "]");
      }
    }
    if (t.element) {
      size_t n = t.field->kind == FieldKind::kObjects
                     ? t.field->vec->size(t.owner)
                     : static_cast<const std::vector<std::string>*>(t.owner)->size();
      add("[" + std::to_string(n) + "]");
    } else {
      add(t.field->name);
    }
    return path;
  }

  const Record* root_rec_;
  void* root_;
  std::vector<Frame> stack_;
  const Field* key_ = nullptr;
  std::string scratch_;  // key, string and number parts
  std::string failure_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte as the house decoder quotes it in syntax errors.
std::string QuoteByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    return c == '\'' ? std::string("'\\''") : std::string("'") + c + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xF] + "'";
}

// Parses the first JSON value of `text` into `out`; whatever follows that
// value is left unread, as a streaming decoder reading one value would.
// Bytes that are not UTF-8 are kept (see the callers).
template <class T>
Result<T> DecodeOne(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) {
    ++start;
  }
  if (start == text.size()) {
    return Error("EOF");
  }
  T out;
  bj::parse_options opt;
  opt.max_depth = 1000;
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<Decoder> p(opt, &out);
  bj::error_code ec;
  size_t used = p.write_some(false, text.data() + start, text.size() - start, ec);
  if (!ec) {
    return out;
  }
  if (!p.handler().failure().empty()) {
    return Error(p.handler().failure());
  }
  if (ec == bj::error::incomplete) {
    return Error("unexpected EOF");
  }
  if (ec == bj::error::too_deep) {
    return Error("exceeded max depth");
  }
  size_t at = start + used;
  if (at < text.size()) {
    return Error("invalid character " + QuoteByte(text[at]) + " at offset " + std::to_string(at));
  }
  return Error(ec.message());
}

using platform::json::AppendDouble;
using platform::json::AppendQuoted;

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// Whether the encoder leaves `f` (at `m`) out.
bool Omitted(const Field& f, const void* m) {
  switch (f.kind) {
    case FieldKind::kOptInt:
      return !static_cast<const std::optional<int64_t>*>(m)->has_value();
    case FieldKind::kOptDouble:
      return !static_cast<const std::optional<double>*>(m)->has_value();
    case FieldKind::kBool:
      return f.omit_empty && !*static_cast<const bool*>(m);
    case FieldKind::kString:
      return f.omit_empty && static_cast<const std::string*>(m)->empty();
    case FieldKind::kStrings:
      return f.omit_empty && static_cast<const std::vector<std::string>*>(m)->empty();
    case FieldKind::kObjects:
      return f.omit_empty && f.vec->size(m) == 0;
    case FieldKind::kInt:
    case FieldKind::kObject:
      return false;
  }
  return false;
}

void AppendRecord(std::string& out, const Record& rec, const void* obj) {
  out.push_back('{');
  bool first = true;
  for (const Field* f = rec.begin; f != rec.end; ++f) {
    // The tables only read through `member`; the record itself stays const.
    const void* m = f->member(const_cast<void*>(obj));
    if (Omitted(*f, m)) {
      continue;
    }
    if (!first) {
      out.push_back(',');
    }
    first = false;
    out.push_back('"');
    out.append(f->name);
    out.append("\":");
    switch (f->kind) {
      case FieldKind::kString:
        AppendQuoted(out, *static_cast<const std::string*>(m));
        break;
      case FieldKind::kInt:
        AppendInt(out, *static_cast<const int64_t*>(m));
        break;
      case FieldKind::kOptInt:
        AppendInt(out, **static_cast<const std::optional<int64_t>*>(m));
        break;
      case FieldKind::kOptDouble:
        AppendDouble(out, **static_cast<const std::optional<double>*>(m));
        break;
      case FieldKind::kBool:
        out.append(*static_cast<const bool*>(m) ? "true" : "false");
        break;
      case FieldKind::kObject:
        AppendRecord(out, *f->sub, m);
        break;
      case FieldKind::kObjects: {
        out.push_back('[');
        size_t n = f->vec->size(m);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) {
            out.push_back(',');
          }
          AppendRecord(out, *f->sub, f->vec->at(m, i));
        }
        out.push_back(']');
        break;
      }
      case FieldKind::kStrings: {
        out.push_back('[');
        const auto& v = *static_cast<const std::vector<std::string>*>(m);
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) {
            out.push_back(',');
          }
          AppendQuoted(out, v[i]);
        }
        out.push_back(']');
        break;
      }
    }
  }
  out.push_back('}');
}

}  // namespace

Result<ChatRequest> DecodeChatRequest(std::string_view json) {
  // A prompt is read as text: a stray byte must not keep it from the PII
  // service, which refuses anything but UTF-8.
  return platform::json::ParseAsText(json, /*check_utf8=*/true, DecodeOne<ChatRequest>);
}

Result<ChatResponse> DecodeChatResponse(std::string_view json) {
  // Broken UTF-8 in an answer is kept for the writer to replace on output.
  return platform::json::ParseAsText(json, /*check_utf8=*/false, DecodeOne<ChatResponse>);
}

void EncodeChatRequest(const ChatRequest& req, std::string& out) {
  size_t estimate = 96 + req.Model.size() + req.User.size();
  for (const Message& m : req.Messages) {
    estimate += 32 + m.Role.size() + m.Content.size() + m.Content.size() / 8;
  }
  out.reserve(out.size() + estimate);
  AppendRecord(out, kRequest, &req);
}

void EncodeChatResponse(const ChatResponse& resp, std::string& out, bool newline) {
  size_t estimate = 192 + resp.ID.size() + resp.Object.size() + resp.Model.size();
  for (const Choice& c : resp.Choices) {
    estimate += 80 + c.Message.Role.size() + c.Message.Content.size() +
                c.Message.Content.size() / 8 + c.FinishReason.size();
  }
  out.reserve(out.size() + estimate);
  AppendRecord(out, kResponse, &resp);
  if (newline) {
    out.push_back('\n');
  }
}

}  // namespace ostrane::provider
