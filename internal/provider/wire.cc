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
#include "platform/json/writer.h"

namespace ostrane::provider {

namespace bj = boost::json;

namespace {

// What the value after a key (or an array element) is meant to be.
enum class Slot : uint8_t {
  kUnknown,  // skipped
  kRoot,
  // ChatRequest
  kModel,
  kMessages,
  kStream,
  kTemperature,
  kMaxTokens,
  kTopP,
  kN,
  kStop,
  kUser,
  kMessageElem,
  kStopElem,
  // Message (request or response side)
  kRole,
  kContent,
  // ChatResponse
  kID,
  kObject,
  kCreated,
  kRespModel,
  kChoices,
  kChoiceElem,
  kIndex,
  kChoiceMessage,
  kFinishReason,
  kUsage,
  kPromptTokens,
  kCompletionTokens,
  kTotalTokens,
};

// The container the parser is in.
enum class Frame : uint8_t {
  kRequest,
  kMessages,
  kMessage,
  kStop,
  kResponse,
  kChoices,
  kChoice,
  kChoiceMessage,
  kUsage,
  kSkip,  // inside a value whose key is not decoded
};

bool Eq(bj::string_view a, const char* b) {
  size_t n = std::strlen(b);
  return a.size() == n && std::memcmp(a.data(), b, n) == 0;
}

Slot RequestKey(bj::string_view k) {
  switch (k.size()) {
    case 1:
      return Eq(k, "n") ? Slot::kN : Slot::kUnknown;
    case 4:
      if (Eq(k, "stop")) return Slot::kStop;
      if (Eq(k, "user")) return Slot::kUser;
      return Slot::kUnknown;
    case 5:
      if (Eq(k, "model")) return Slot::kModel;
      if (Eq(k, "top_p")) return Slot::kTopP;
      return Slot::kUnknown;
    case 6:
      return Eq(k, "stream") ? Slot::kStream : Slot::kUnknown;
    case 8:
      return Eq(k, "messages") ? Slot::kMessages : Slot::kUnknown;
    case 10:
      return Eq(k, "max_tokens") ? Slot::kMaxTokens : Slot::kUnknown;
    case 11:
      return Eq(k, "temperature") ? Slot::kTemperature : Slot::kUnknown;
    default:
      return Slot::kUnknown;
  }
}

Slot MessageKey(bj::string_view k) {
  if (Eq(k, "role")) return Slot::kRole;
  if (Eq(k, "content")) return Slot::kContent;
  return Slot::kUnknown;
}

Slot ResponseKey(bj::string_view k) {
  if (Eq(k, "id")) return Slot::kID;
  if (Eq(k, "object")) return Slot::kObject;
  if (Eq(k, "created")) return Slot::kCreated;
  if (Eq(k, "model")) return Slot::kRespModel;
  if (Eq(k, "choices")) return Slot::kChoices;
  if (Eq(k, "usage")) return Slot::kUsage;
  return Slot::kUnknown;
}

Slot ChoiceKey(bj::string_view k) {
  if (Eq(k, "index")) return Slot::kIndex;
  if (Eq(k, "message")) return Slot::kChoiceMessage;
  if (Eq(k, "finish_reason")) return Slot::kFinishReason;
  return Slot::kUnknown;
}

Slot UsageKey(bj::string_view k) {
  if (Eq(k, "prompt_tokens")) return Slot::kPromptTokens;
  if (Eq(k, "completion_tokens")) return Slot::kCompletionTokens;
  if (Eq(k, "total_tokens")) return Slot::kTotalTokens;
  return Slot::kUnknown;
}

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

// The basic_parser handler. Exactly one of req_/resp_ is set.
class Decoder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Decoder(ChatRequest* req) : req_(req) { stack_.reserve(8); }
  explicit Decoder(ChatResponse* resp) : resp_(resp) { stack_.reserve(8); }

  const std::string& failure() const { return failure_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    Slot s = Current();
    Frame f;
    switch (s) {
      case Slot::kRoot:
        f = req_ ? Frame::kRequest : Frame::kResponse;
        break;
      case Slot::kMessageElem:
        req_->Messages.emplace_back();
        msg_ = &req_->Messages.back();
        f = Frame::kMessage;
        break;
      case Slot::kChoiceElem:
        resp_->Choices.emplace_back();
        f = Frame::kChoice;
        break;
      case Slot::kChoiceMessage:
        resp_->Choices.back().Message = Message{};
        msg_ = &resp_->Choices.back().Message;
        f = Frame::kChoiceMessage;
        break;
      case Slot::kUsage:
        resp_->Usage = Usage{};
        f = Frame::kUsage;
        break;
      case Slot::kUnknown:
        f = Frame::kSkip;
        break;
      default:
        return Mismatch(s, Kind::kObject, ec);
    }
    stack_.push_back(f);
    return true;
  }

  bool on_object_end(std::size_t, bj::error_code&) {
    stack_.pop_back();
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    Slot s = Current();
    Frame f;
    switch (s) {
      case Slot::kMessages:
        req_->Messages.clear();
        f = Frame::kMessages;
        break;
      case Slot::kStop:
        req_->Stop.clear();
        f = Frame::kStop;
        break;
      case Slot::kChoices:
        resp_->Choices.clear();
        f = Frame::kChoices;
        break;
      case Slot::kUnknown:
        f = Frame::kSkip;
        break;
      default:
        return Mismatch(s, Kind::kArray, ec);
    }
    stack_.push_back(f);
    return true;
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
    switch (stack_.back()) {
      case Frame::kRequest:
        key_ = RequestKey(k);
        break;
      case Frame::kMessage:
      case Frame::kChoiceMessage:
        key_ = MessageKey(k);
        break;
      case Frame::kResponse:
        key_ = ResponseKey(k);
        break;
      case Frame::kChoice:
        key_ = ChoiceKey(k);
        break;
      case Frame::kUsage:
        key_ = UsageKey(k);
        break;
      default:
        key_ = Slot::kUnknown;
        break;
    }
    scratch_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    Slot slot = Current();
    std::string* dst = StringTarget(slot);
    if (dst == nullptr) {
      scratch_.clear();
      if (slot == Slot::kUnknown) {
        return true;
      }
      return Mismatch(slot, Kind::kString, ec);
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
    Slot slot = Current();
    if (slot == Slot::kStream) {
      req_->Stream = b;
      return true;
    }
    if (slot == Slot::kUnknown) {
      return true;
    }
    return Mismatch(slot, Kind::kBoolean, ec);
  }

  bool on_null(bj::error_code&) {
    // null gives the zero value of the field (optional numbers: absent).
    switch (Current()) {
      case Slot::kModel:
        req_->Model.clear();
        break;
      case Slot::kMessages:
        req_->Messages.clear();
        break;
      case Slot::kStream:
        req_->Stream = false;
        break;
      case Slot::kTemperature:
        req_->Temperature.reset();
        break;
      case Slot::kMaxTokens:
        req_->MaxTokens.reset();
        break;
      case Slot::kTopP:
        req_->TopP.reset();
        break;
      case Slot::kN:
        req_->N.reset();
        break;
      case Slot::kStop:
        req_->Stop.clear();
        break;
      case Slot::kUser:
        req_->User.clear();
        break;
      case Slot::kMessageElem:
        req_->Messages.emplace_back();
        break;
      case Slot::kStopElem:
        req_->Stop.emplace_back();
        break;
      case Slot::kRole:
        msg_->Role.clear();
        break;
      case Slot::kContent:
        msg_->Content.clear();
        break;
      case Slot::kID:
        resp_->ID.clear();
        break;
      case Slot::kObject:
        resp_->Object.clear();
        break;
      case Slot::kCreated:
        resp_->Created = 0;
        break;
      case Slot::kRespModel:
        resp_->Model.clear();
        break;
      case Slot::kChoices:
        resp_->Choices.clear();
        break;
      case Slot::kChoiceElem:
        resp_->Choices.emplace_back();
        break;
      case Slot::kIndex:
        resp_->Choices.back().Index = 0;
        break;
      case Slot::kChoiceMessage:
        resp_->Choices.back().Message = Message{};
        break;
      case Slot::kFinishReason:
        resp_->Choices.back().FinishReason.clear();
        break;
      case Slot::kUsage:
        resp_->Usage = Usage{};
        break;
      case Slot::kPromptTokens:
        resp_->Usage.PromptTokens = 0;
        break;
      case Slot::kCompletionTokens:
        resp_->Usage.CompletionTokens = 0;
        break;
      case Slot::kTotalTokens:
        resp_->Usage.TotalTokens = 0;
        break;
      case Slot::kRoot:
      case Slot::kUnknown:
        break;
    }
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The slot of the value about to be reported.
  Slot Current() const {
    if (stack_.empty()) {
      return Slot::kRoot;
    }
    switch (stack_.back()) {
      case Frame::kMessages:
        return Slot::kMessageElem;
      case Frame::kStop:
        return Slot::kStopElem;
      case Frame::kChoices:
        return Slot::kChoiceElem;
      case Frame::kSkip:
        return Slot::kUnknown;
      default:
        return key_;
    }
  }

  std::string* StringTarget(Slot s) {
    switch (s) {
      case Slot::kModel:
        return &req_->Model;
      case Slot::kUser:
        return &req_->User;
      case Slot::kStopElem:
        return &req_->Stop.emplace_back();
      case Slot::kRole:
        return &msg_->Role;
      case Slot::kContent:
        return &msg_->Content;
      case Slot::kID:
        return &resp_->ID;
      case Slot::kObject:
        return &resp_->Object;
      case Slot::kRespModel:
        return &resp_->Model;
      case Slot::kFinishReason:
        return &resp_->Choices.back().FinishReason;
      default:
        return nullptr;
    }
  }

  // A number for `slot`; `exact` when `v` holds it as an int64, else the
  // text `s` (after any parts in scratch_) is re-read.
  bool Number(int64_t v, bool exact, bj::string_view s, bj::error_code& ec) {
    Slot slot = Current();
    bj::string_view text = s;
    if (!scratch_.empty()) {
      scratch_.append(s.data(), s.size());
      text = bj::string_view(scratch_.data(), scratch_.size());
    }
    bool is_double_slot = slot == Slot::kTemperature || slot == Slot::kTopP;
    int64_t* int_dst = IntTarget(slot);
    bool ok = true;
    if (is_double_slot) {
      double d = 0;
      auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) {
        ok = Fail(slot, "number " + std::string(text.data(), text.size()) + " out of range", ec);
      } else if (slot == Slot::kTemperature) {
        req_->Temperature = d;
      } else {
        req_->TopP = d;
      }
    } else if (int_dst != nullptr) {
      if (exact) {
        *int_dst = v;
      } else {
        ok = IntFromText(slot, text, int_dst, ec);
      }
    } else if (slot != Slot::kUnknown) {
      ok = Mismatch(slot, Kind::kNumber, ec);
    }
    scratch_.clear();
    return ok;
  }

  // Integral values written as decimals or with exponents (3.0, 1e3) are
  // accepted; fractions and values beyond 64 bits are not.
  bool IntFromText(Slot slot, bj::string_view text, int64_t* dst, bj::error_code& ec) {
    double d = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), d);
    std::string shown(text.data(), text.size());
    if (err != std::errc() || end != text.data() + text.size() ||
        !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Fail(slot, "number " + shown + " out of range", ec);
    }
    if (d != std::trunc(d)) {
      return Fail(slot, "expected integer, got number " + shown, ec);
    }
    *dst = static_cast<int64_t>(d);
    return true;
  }

  int64_t* IntTarget(Slot s) {
    switch (s) {
      case Slot::kMaxTokens:
        return &req_->MaxTokens.emplace();
      case Slot::kN:
        return &req_->N.emplace();
      case Slot::kCreated:
        return &resp_->Created;
      case Slot::kIndex:
        return &resp_->Choices.back().Index;
      case Slot::kPromptTokens:
        return &resp_->Usage.PromptTokens;
      case Slot::kCompletionTokens:
        return &resp_->Usage.CompletionTokens;
      case Slot::kTotalTokens:
        return &resp_->Usage.TotalTokens;
      default:
        return nullptr;
    }
  }

  static const char* Want(Slot s) {
    switch (s) {
      case Slot::kRoot:
      case Slot::kMessageElem:
      case Slot::kChoiceElem:
      case Slot::kChoiceMessage:
      case Slot::kUsage:
        return "object";
      case Slot::kMessages:
      case Slot::kChoices:
        return "array";
      case Slot::kStop:
        return "array of strings";
      case Slot::kStream:
        return "boolean";
      case Slot::kTemperature:
      case Slot::kTopP:
        return "number";
      case Slot::kMaxTokens:
      case Slot::kN:
      case Slot::kCreated:
      case Slot::kIndex:
      case Slot::kPromptTokens:
      case Slot::kCompletionTokens:
      case Slot::kTotalTokens:
        return "integer";
      default:
        return "string";
    }
  }

  bool Mismatch(Slot s, Kind got, bj::error_code& ec) {
    std::string text = "expected ";
    text.append(Want(s)).append(", got ").append(KindWord(got));
    return Fail(s, text, ec);
  }

  // Records the failure `field "<path>": <text>` (or just the text at the
  // top level) and stops the parser.
  bool Fail(Slot s, const std::string& text, bj::error_code& ec) {
    if (s == Slot::kRoot) {
      failure_ = text;
    } else {
      failure_ = "field \"" + Path(s) + "\": " + text;
    }
    ec = bj::error::exception;  // any code: the handler's text is reported
    return false;
  }

  // The dotted path of the field being decoded, e.g. messages[2].content.
  std::string Path(Slot s) const {
    auto idx = [](size_t i) { return "[" + std::to_string(i) + "]"; };
    std::string choice =
        resp_ ? "choices" + idx(resp_->Choices.empty() ? 0 : resp_->Choices.size() - 1) : "";
    switch (s) {
      case Slot::kModel:
      case Slot::kRespModel:
        return "model";
      case Slot::kMessages:
        return "messages";
      case Slot::kStream:
        return "stream";
      case Slot::kTemperature:
        return "temperature";
      case Slot::kMaxTokens:
        return "max_tokens";
      case Slot::kTopP:
        return "top_p";
      case Slot::kN:
        return "n";
      case Slot::kStop:
        return "stop";
      case Slot::kUser:
        return "user";
      case Slot::kMessageElem:
        return "messages" + idx(req_->Messages.size());
      case Slot::kStopElem:
        return "stop" + idx(req_->Stop.size());
      case Slot::kRole:
      case Slot::kContent: {
        std::string leaf = s == Slot::kRole ? "role" : "content";
        if (req_) {
          return "messages" + idx(req_->Messages.size() - 1) + "." + leaf;
        }
        return choice + ".message." + leaf;
      }
      case Slot::kID:
        return "id";
      case Slot::kObject:
        return "object";
      case Slot::kCreated:
        return "created";
      case Slot::kChoices:
        return "choices";
      case Slot::kChoiceElem:
        return "choices" + idx(resp_->Choices.size());
      case Slot::kIndex:
        return choice + ".index";
      case Slot::kChoiceMessage:
        return choice + ".message";
      case Slot::kFinishReason:
        return choice + ".finish_reason";
      case Slot::kUsage:
        return "usage";
      case Slot::kPromptTokens:
        return "usage.prompt_tokens";
      case Slot::kCompletionTokens:
        return "usage.completion_tokens";
      case Slot::kTotalTokens:
        return "usage.total_tokens";
      default:
        return "";
    }
  }

  ChatRequest* req_ = nullptr;
  ChatResponse* resp_ = nullptr;
  Message* msg_ = nullptr;  // message of the innermost message frame
  std::vector<Frame> stack_;
  Slot key_ = Slot::kUnknown;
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
  opt.allow_invalid_utf8 = true;  // the writer replaces bad bytes on output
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

void AppendMessage(std::string& out, const Message& m) {
  out.append("{\"role\":");
  AppendQuoted(out, m.Role);
  out.append(",\"content\":");
  AppendQuoted(out, m.Content);
  out.push_back('}');
}

}  // namespace

Result<ChatRequest> DecodeChatRequest(std::string_view json) {
  return DecodeOne<ChatRequest>(json);
}

Result<ChatResponse> DecodeChatResponse(std::string_view json) {
  return DecodeOne<ChatResponse>(json);
}

void EncodeChatRequest(const ChatRequest& req, std::string& out) {
  size_t estimate = 96 + req.Model.size() + req.User.size();
  for (const Message& m : req.Messages) {
    estimate += 32 + m.Role.size() + m.Content.size() + m.Content.size() / 8;
  }
  out.reserve(out.size() + estimate);

  out.append("{\"model\":");
  AppendQuoted(out, req.Model);
  out.append(",\"messages\":[");
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    AppendMessage(out, req.Messages[i]);
  }
  out.push_back(']');
  if (req.Stream) {
    out.append(",\"stream\":true");
  }
  if (req.Temperature) {
    out.append(",\"temperature\":");
    AppendDouble(out, *req.Temperature);
  }
  if (req.MaxTokens) {
    out.append(",\"max_tokens\":");
    AppendInt(out, *req.MaxTokens);
  }
  if (req.TopP) {
    out.append(",\"top_p\":");
    AppendDouble(out, *req.TopP);
  }
  if (req.N) {
    out.append(",\"n\":");
    AppendInt(out, *req.N);
  }
  if (!req.Stop.empty()) {
    out.append(",\"stop\":[");
    for (size_t i = 0; i < req.Stop.size(); ++i) {
      if (i > 0) {
        out.push_back(',');
      }
      AppendQuoted(out, req.Stop[i]);
    }
    out.push_back(']');
  }
  if (!req.User.empty()) {
    out.append(",\"user\":");
    AppendQuoted(out, req.User);
  }
  out.push_back('}');
}

void EncodeChatResponse(const ChatResponse& resp, std::string& out, bool newline) {
  size_t estimate = 192 + resp.ID.size() + resp.Object.size() + resp.Model.size();
  for (const Choice& c : resp.Choices) {
    estimate += 80 + c.Message.Role.size() + c.Message.Content.size() +
                c.Message.Content.size() / 8 + c.FinishReason.size();
  }
  out.reserve(out.size() + estimate);

  out.append("{\"id\":");
  AppendQuoted(out, resp.ID);
  out.append(",\"object\":");
  AppendQuoted(out, resp.Object);
  out.append(",\"created\":");
  AppendInt(out, resp.Created);
  out.append(",\"model\":");
  AppendQuoted(out, resp.Model);
  out.append(",\"choices\":[");
  for (size_t i = 0; i < resp.Choices.size(); ++i) {
    const Choice& c = resp.Choices[i];
    if (i > 0) {
      out.push_back(',');
    }
    out.append("{\"index\":");
    AppendInt(out, c.Index);
    out.append(",\"message\":");
    AppendMessage(out, c.Message);
    out.append(",\"finish_reason\":");
    AppendQuoted(out, c.FinishReason);
    out.push_back('}');
  }
  out.append("],\"usage\":{\"prompt_tokens\":");
  AppendInt(out, resp.Usage.PromptTokens);
  out.append(",\"completion_tokens\":");
  AppendInt(out, resp.Usage.CompletionTokens);
  out.append(",\"total_tokens\":");
  AppendInt(out, resp.Usage.TotalTokens);
  out.append("}}");
  if (newline) {
    out.push_back('\n');
  }
}

}  // namespace ostrane::provider
