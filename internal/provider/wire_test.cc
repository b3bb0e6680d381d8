/*
 * Pins the JSON wire format of chat requests and responses: what the decoders accept, the wording
 * of their errors, and the exact bytes the encoders write. Most tests either decode a literal and
 * read the fields or the error message, or fill a struct and compare the encoded string; two send
 * a value through both directions. The last test covers ValidateRequest, which looks at a struct
 * after decoding and reports API errors instead of decode errors. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/provider/provider.h"

namespace ostrane::provider {
namespace {

// The encoder writes into a caller's string. Starting from an empty one means a comparison sees
// the encoder's bytes and nothing else.
std::string EncodeReq(const ChatRequest& r) {
  std::string out;
  EncodeChatRequest(r, out);
  return out;
}

TEST(DecodeChatRequestTest, ReadsEveryFieldAndIgnoresUnknownKeys) {
  // Unknown keys sit at the top level ("tools", "logit_bias") and inside a message ("name"), and
  // some hold nested values, so the decoder has to skip whole subtrees and still read the keys
  // after them.
  Result<ChatRequest> r = DecodeChatRequest(R"({
    "model": "gpt-4o", "tools": [{"type": "function", "function": {"name": "f"}}],
    "messages": [{"role": "system", "content": "be brief", "name": "x"},
                 {"role": "user", "content": "caf\u00e9 \"q\"\n<b>"}],
    "stream": true, "temperature": 0.7, "max_tokens": 50, "top_p": 1, "n": 2,
    "stop": ["END", "\n\n"], "user": "u-1", "logit_bias": {"42": -100}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Model, "gpt-4o");
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].Role, "system");
  EXPECT_EQ(r->Messages[0].Content, "be brief");
  EXPECT_EQ(r->Messages[1].Content, "caf\xc3\xa9 \"q\"\n<b>");
  EXPECT_TRUE(r->Stream);
  EXPECT_EQ(r->Temperature, 0.7);
  EXPECT_EQ(r->MaxTokens, 50);
  // Sent as the integer 1 and read as a floating-point value.
  EXPECT_EQ(r->TopP, 1.0);
  EXPECT_EQ(r->N, 2);
  EXPECT_EQ(r->Stop, (std::vector<std::string>{"END", "\n\n"}));
  EXPECT_EQ(r->User, "u-1");
}

// An explicit 0 must stay distinct from a missing key, because the encoder writes a field that was
// set to 0 and omits one that was not set. JSON null counts as missing.
TEST(DecodeChatRequestTest, OptionalNumbersStayAbsentUnlessSent) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<double> temperature;
    std::optional<int64_t> max_tokens;
  };
  // An integer field accepts any spelling with an integral value, so 1e2 reads as 100, while 1.5
  // is refused in RejectsWrongShapes.
  const Case cases[] = {
      {"absent", R"({"model":"m"})", std::nullopt, std::nullopt},
      {"zero kept", R"({"model":"m","temperature":0,"max_tokens":0})", 0.0, 0},
      {"null is absent", R"({"model":"m","temperature":null,"max_tokens":null})", std::nullopt,
       std::nullopt},
      {"integral forms", R"({"model":"m","temperature":1,"max_tokens":1e2})", 1.0, 100},
  };
  for (const Case& c : cases) {
    Result<ChatRequest> r = DecodeChatRequest(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // Both sides are optionals, so this compares presence as well as value: nullopt does not equal
    // 0.
    EXPECT_EQ(r->Temperature, c.temperature) << c.name;
    EXPECT_EQ(r->MaxTokens, c.max_tokens) << c.name;
  }
}

TEST(DecodeChatRequestTest, NullGivesZeroValues) {
  Result<ChatRequest> r = DecodeChatRequest(
      R"({"model":null,"messages":[null,{"role":null,"content":null}],"stream":null,
          "stop":null,"user":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Model, "");
  // A null array element still takes its place, so the list has two messages, both with empty
  // fields, and later indexes do not shift.
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[1].Role, "");
  EXPECT_FALSE(r->Stream);
  EXPECT_TRUE(r->Stop.empty());
}

// A prompt is read as text: a stray byte or a lone surrogate escape becomes
// U+FFFD instead of failing the request or reaching the PII service as
// bytes it must refuse.
TEST(DecodeChatRequestTest, InvalidTextInAPromptReadsAsReplacementCharacters) {
  Result<ChatRequest> r = DecodeChatRequest(
      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"Marie \xff "
      "\\ud800 ok\"}]}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Messages.size(), 1u);
  // EF BF BD is U+FFFD in UTF-8. The bad byte and the bad escape each become one such character,
  // and the text around them is untouched.
  EXPECT_EQ(r->Messages[0].Content, "Marie \xEF\xBF\xBD \xEF\xBF\xBD ok");
  // Syntax errors keep their text.
  EXPECT_EQ(
      DecodeChatRequest("{\"model\":\"\xff\",}").error().message().rfind("invalid character", 0),
      0u);
}

// Messages are compared whole, so their wording is part of the contract. A nested error carries
// its path with zero-based indexes, as in messages[1].content; an error on the top-level value has
// no field prefix.
TEST(DecodeChatRequestTest, RejectsWrongShapes) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // Some limits, worked out: 9223372036854775808 is 2^63, one above the largest int64_t, and 1e400
  // is beyond a double's range of about 1.8e308. Blank input gives "EOF", but input that ends
  // inside a value gives "unexpected EOF". In the syntax case the opening brace is offset 0,
  // "model" with its quotes fills 1 to 7, the space is 8, and the unexpected quote is 9.
  const Case cases[] = {
      {"stop as a bare string", R"({"model":"m","stop":"END"})",
       R"(field "stop": expected array of strings, got string)"},
      {"stop element not a string", R"({"model":"m","stop":["a",3]})",
       R"(field "stop[1]": expected string, got number)"},
      {"content as a list of parts",
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       R"(field "messages[1].content": expected string, got array)"},
      {"messages not a list", R"({"messages":{"role":"user"}})",
       R"(field "messages": expected array, got object)"},
      {"message not an object", R"({"messages":["hi"]})",
       R"(field "messages[0]": expected object, got string)"},
      {"stream as text", R"({"stream":"true"})", R"(field "stream": expected boolean, got string)"},
      {"fractional max_tokens", R"({"max_tokens":1.5})",
       R"(field "max_tokens": expected integer, got number 1.5)"},
      {"max_tokens beyond 64 bits", R"({"max_tokens":9223372036854775808})",
       R"(field "max_tokens": number 9223372036854775808 out of range)"},
      {"temperature overflow", R"({"temperature":1e400})",
       R"(field "temperature": number 1e400 out of range)"},
      {"model as number", R"({"model":4})", R"(field "model": expected string, got number)"},
      {"top-level array", R"([{"model":"m"}])", "expected object, got array"},
      {"empty body", "  \n", "EOF"},
      {"truncated", R"({"model":"m")", "unexpected EOF"},
      {"syntax", R"({"model" "m"})", "invalid character '\"' at offset 9"},
  };
  for (const Case& c : cases) {
    Result<ChatRequest> r = DecodeChatRequest(c.json);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Decoding stops at the end of the first complete value. The second object does not override the
// model, and the garbage after it causes no error.
TEST(DecodeChatRequestTest, ReadsOnlyTheFirstValue) {
  Result<ChatRequest> r = DecodeChatRequest(R"({"model":"a"} {"model":"b"} garbage)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Model, "a");
}

TEST(EncodeChatRequestTest, KeyOrderAndOmission) {
  // Only model and messages are set, so this pins that a false stream, unset numbers, an empty
  // stop list and an empty user are all left out.
  ChatRequest minimal;
  minimal.Model = "m";
  minimal.Messages = {{"user", "hi"}};
  EXPECT_EQ(EncodeReq(minimal), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");

  ChatRequest full = minimal;
  full.Stream = true;
  // Zero, but set: it must appear as "temperature":0, unlike the unset temperature in minimal.
  full.Temperature = 0;
  full.MaxTokens = 10;
  full.TopP = 0.5;
  full.N = 1;
  full.Stop = {"x"};
  full.User = "u";
  EXPECT_EQ(EncodeReq(full),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("temperature":0,"max_tokens":10,"top_p":0.5,"n":1,"stop":["x"],"user":"u"})");

  ChatRequest escaped;
  escaped.Model = "m";
  escaped.Messages = {{"user", "<a & b>\n\"q\""}};
  EXPECT_EQ(
      EncodeReq(escaped),
      R"({"model":"m","messages":[{"role":"user","content":"\u003ca \u0026 b\u003e\n\"q\""}]})");
}

// For the text to come back unchanged, parsing must round correctly and writing must choose the
// same short spelling, for example 1e-7 and not 1e-07.
TEST(EncodeChatRequestTest, ForwardsNumbersExactlyAsSent) {
  // Decimals that a naive double parser rounds one unit off.
  for (const char* t : {"0.7", "24.898488120950326", "222.77118644067798", "1e-7", "0.1"}) {
    std::string in = std::string(R"({"model":"m","messages":[],"temperature":)") + t + "}";
    Result<ChatRequest> r = DecodeChatRequest(in);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(EncodeReq(*r), std::string(R"({"model":"m","messages":[],"temperature":)") + t + "}");
  }
}

// An absent "created" reads as 0 and a null finish_reason as an empty string, so a reader of the
// struct can't tell absent or null from a real zero value. Nested unknown values such as logprobs
// are skipped.
TEST(DecodeChatResponseTest, NullsAndAbsentFieldsGiveZeroValues) {
  Result<ChatResponse> r = DecodeChatResponse(R"({
    "id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-4o-2024",
    "system_fingerprint": "fp", "choices": [{"index": 0, "logprobs": {"content": [[1, 2]]},
      "message": {"role": "assistant", "content": "hello", "refusal": null},
      "finish_reason": null}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7,
              "prompt_tokens_details": {"cached_tokens": 0}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "chatcmpl-1");
  EXPECT_EQ(r->Created, 0);
  ASSERT_EQ(r->Choices.size(), 1u);
  EXPECT_EQ(r->Choices[0].Message.Content, "hello");
  EXPECT_EQ(r->Choices[0].FinishReason, "");
  EXPECT_EQ(r->Usage.TotalTokens, 7);
  EXPECT_EQ(r->Provider, "");
}

// The first choice has no message and passes, so the error must name index 1. This shows that
// paths follow the position in the array, through several levels.
TEST(DecodeChatResponseTest, ErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"choices":[{"index":0},{"message":{"content":["x"]}}]})",
       R"(field "choices[1].message.content": expected string, got array)"},
      {R"({"usage":{"total_tokens":"7"}})",
       R"(field "usage.total_tokens": expected integer, got string)"},
      {R"({"created":"now"})", R"(field "created": expected integer, got string)"},
      {"<html>", "invalid character '<' at offset 0"},
  };
  for (const Case& c : cases) {
    Result<ChatResponse> r = DecodeChatResponse(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(EncodeChatResponseTest, WritesEveryKeyInOrderAndNeverTheProvider) {
  ChatResponse resp;
  resp.ID = "id-1";
  resp.Object = "chat.completion";
  resp.Created = 1700000000;
  resp.Model = "m";
  // The empty finish reason is deliberate: unlike the request encoder, this one writes empty
  // values instead of dropping the key.
  resp.Choices.push_back({0, {"assistant", "hi"}, ""});
  resp.Usage = {1, 2, 3};
  resp.Provider = "openai";
  std::string out;
  EncodeChatResponse(resp, out);
  // By default the output ends in one newline after the closing brace.
  EXPECT_EQ(out, R"({"id":"id-1","object":"chat.completion","created":1700000000,"model":"m",)"
                 R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
                 R"("finish_reason":""}],"usage":{"prompt_tokens":1,"completion_tokens":2,)"
                 R"("total_tokens":3}})"
                 "\n");
  EXPECT_EQ(out.find("openai"), std::string::npos);

  // The encoder appends and keeps what the string already holds. A default response still gets
  // every key, with choices as [] and not null.
  std::string bare = "prefix:";
  EncodeChatResponse(ChatResponse{}, bare, /*newline=*/false);
  EXPECT_EQ(bare, R"(prefix:{"id":"","object":"","created":0,"model":"","choices":[],)"
                  R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(DecodeChatResponseTest, RoundTripsAndIgnoresTrailingData) {
  ChatResponse resp;
  resp.ID = "x";
  resp.Object = "chat.completion";
  resp.Created = -5;
  // The content holds a tab and U+2028, the line separator, which must both survive encoding and
  // decoding.
  resp.Choices.push_back({1, {"assistant", "a\tb\xe2\x80\xa8"}, "stop"});
  resp.Usage = {10, 20, 30};
  std::string out;
  EncodeChatResponse(resp, out);
  // Added after the newline that ends the encoded value, so the decoder has to stop before it.
  out += "trailing garbage";
  Result<ChatResponse> back = DecodeChatResponse(out);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Created, -5);
  EXPECT_EQ(back->Choices[0].Index, 1);
  EXPECT_EQ(back->Choices[0].Message.Content, "a\tb\xe2\x80\xa8");
  EXPECT_EQ(back->Choices[0].FinishReason, "stop");
  EXPECT_EQ(back->Usage.CompletionTokens, 20);
}

// Model is checked before messages, so a request lacking both reports only the model. The contents
// of a message are not examined: an empty role with empty content passes.
TEST(ValidateRequestTest, ModelFirstThenMessages) {
  struct Case {
    const char* name;
    ChatRequest req;
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"both missing", {}, "field 'model' is required"},
      {"no messages", {.Model = "m"}, "field 'messages' must not be empty"},
      {"no model", {.Messages = {{"user", "hi"}}}, "field 'model' is required"},
      {"valid, nothing else checked", {.Model = "m", .Messages = {{"", ""}}}, nullptr},
  };
  for (const Case& c : cases) {
    Error e = ValidateRequest(c.req);
    if (c.want == nullptr) {
      EXPECT_TRUE(e.ok()) << c.name;
      continue;
    }
    // ValidateRequest returns a plain Error. The HTTP status, type and code are read from the
    // APIError it carries, so a null here means the error lost that payload.
    const apierror::APIError* api = apierror::AsAPIError(e);
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->HTTPStatus, 400);
    EXPECT_EQ(api->Type, "invalid_request_error");
    EXPECT_EQ(api->Code, "invalid_request");
    EXPECT_EQ(api->Message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrane::provider
