/*
 * Checks the hand-written codec against the generated protobuf classes. Writers must produce the
 * same bytes as SerializeAsString; parsers must accept and reject the same inputs and, on success,
 * read equal fields. The parser tests build tables of raw messages, extended with cut-off copies
 * of a valid one, and run them through one shared template. The last test exercises the UTF-8
 * check that the parsers rely on.
 */
#include "internal/pii/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen/pii/v1/pii.pb.h"
#include "platform/base/utf8.h"

namespace ostrane::pii::wire {
namespace {

namespace v1 = ::pii::v1;

// What protobuf itself writes for the same request: byte for byte.
TEST(WireTest, RequestMatchesProtobuf) {
  // The text comes to 20007 bytes, beyond the 16383 that two varint bytes can express. It needs a
  // name because the case below holds just a view of it.
  const std::string big = std::string(20000, 'x') + " é ✓";  // a three-byte length
  struct Case {
    const char* name;
    Request req;
  };
  const Case cases[] = {
      {"every field", {"Bonjour Marie Dupont", "acme", "req-1", true, 0.85f, true}},
      {"defaults: options still sent", {"", "", "", false, 0.0f, false}},
      {"UTF-8 and a long text", {big, "tenant-é", "r", false, 0.5f, false}},
      {"negative zero threshold", {"t", "", "", true, -0.0f, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PiiRequest want;
    want.set_text(std::string(c.req.text));
    want.set_tenant_id(std::string(c.req.tenant_id));
    want.set_request_id(std::string(c.req.request_id));
    // Merely asking for the mutable message marks options as present, so the defaults case
    // serializes to 22 00 and not to nothing.
    v1::PiiOptions* o = want.mutable_options();
    o->set_enable_ner(c.req.enable_ner);
    o->set_confidence_threshold(c.req.confidence_threshold);
    o->set_zero_retention(c.req.zero_retention);
    std::string got;
    AppendRequest(got, c.req);
    EXPECT_EQ(got, want.SerializeAsString());

    v1::PiiRequest back;
    ASSERT_TRUE(back.ParseFromString(got));
    EXPECT_EQ(back.text(), c.req.text);
    EXPECT_TRUE(back.has_options());
    // This comparison cannot see the sign of -0.0f, which equals 0.0f; the byte comparison above
    // does.
    EXPECT_EQ(back.options().confidence_threshold(), c.req.confidence_threshold);
  }
}

// Shared by the response tests. Its values are picked to reach the edges of the encoding: a time
// beyond 32 bits, non-ASCII text, a negative offset, the largest int32 and an empty entity.
v1::PiiResponse sampleResponse() {
  v1::PiiResponse r;
  r.set_anonymized_text("Bonjour [PII:PERSON:a1b2c3d4], écrivez à [PII:EMAIL:0f0f0f0f]");
  // 41 significant bits, so six varint bytes; a reader that narrowed the time to 32 bits would
  // yield 0.
  r.set_processing_time_ms(int64_t{1} << 40);
  v1::PiiEntity* e = r.add_entities();
  e->set_entity_type("PERSON");
  e->set_original_value("Marie Dupont");
  e->set_pseudonym("[PII:PERSON:a1b2c3d4]");
  // "Bonjour " is 8 bytes and the name 12, hence 8 to 20.
  e->set_start(8);
  e->set_end(20);
  e->set_confidence(0.85f);
  e->set_detection_layer("ner");
  e = r.add_entities();
  e->set_entity_type("EMAIL");
  e->set_original_value("marie@exemple.fr");
  e->set_pseudonym("[PII:EMAIL:0f0f0f0f]");
  e->set_start(-1);  // ten bytes on the wire
  e->set_end(2147483647);
  e->set_confidence(1.0f);
  // Takes two bytes, 12 00, and must still count as a third entity.
  r.add_entities();  // all defaults
  return r;
}

void expectSame(const v1::PiiResponse& want, const DetectResult& got) {
  EXPECT_EQ(got.AnonymizedText, want.anonymized_text());
  EXPECT_EQ(got.ProcessingTimeMs, want.processing_time_ms());
  // ASSERT leaves this function on a mismatch, before the loop could index past the end of
  // got.Entities. It works only in functions returning void.
  ASSERT_EQ(got.Entities.size(), static_cast<size_t>(want.entities_size()));
  for (int i = 0; i < want.entities_size(); ++i) {
    SCOPED_TRACE(i);
    const v1::PiiEntity& w = want.entities(i);
    const Entity& g = got.Entities[static_cast<size_t>(i)];
    EXPECT_EQ(g.EntityType, w.entity_type());
    EXPECT_EQ(g.OriginalValue, w.original_value());
    EXPECT_EQ(g.Pseudonym, w.pseudonym());
    EXPECT_EQ(g.Start, w.start());
    EXPECT_EQ(g.End, w.end());
    EXPECT_EQ(g.Confidence, w.confidence());
    EXPECT_EQ(g.DetectionLayer, w.detection_layer());
  }
}

TEST(WireTest, ResponseFromProtobuf) {
  const v1::PiiResponse want = sampleResponse();
  DetectResult got;
  // The serialized string is a temporary. That is fine here because DetectResult owns copies of
  // its strings, unlike Request, whose views would dangle.
  ASSERT_TRUE(ParseResponse(want.SerializeAsString(), got).ok());
  expectSame(want, got);

  DetectResult empty;
  // A message of no bytes is valid and means that all fields have their defaults.
  ASSERT_TRUE(ParseResponse("", empty).ok());
  EXPECT_TRUE(empty.AnonymizedText.empty());
  EXPECT_TRUE(empty.Entities.empty());
}

// A raw message, named for the failure message.
struct RawCase {
  const char* name;
  // A std::string because the messages contain zero bytes, at which a C string would end.
  std::string bytes;
};

// Adds every `step`-th prefix of `valid`.
void AddPrefixes(std::vector<RawCase>& cases, const std::string& valid, size_t step) {
  // Starts with the empty prefix and stops short of the whole message. A cut can fall between two
  // fields and leave a valid message, so no verdict is assumed here; protobuf supplies it.
  for (size_t n = 0; n < valid.size(); n += step) {
    cases.push_back({"prefix", valid.substr(0, n)});
  }
}

// Each message read by protobuf as `Proto` and by `parse` into `Ours`: the
// same verdict and, where both accept it, the same fields (`same`).
template <class Proto, class Ours, class Parse, class Same>
void ExpectProtobufVerdicts(const std::vector<RawCase>& cases, Parse parse, Same same) {
  for (const RawCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    Proto want;
    const bool protobufOK = want.ParseFromString(c.bytes);
    // A parsed Request points into c.bytes, which lives in the caller's vector and so outlasts
    // this object.
    Ours got;
    const Error err = parse(c.bytes, got);
    EXPECT_EQ(err.ok(), protobufOK) << err.message();
    // After a rejection either side may hold a partial result, and the two need not match.
    if (protobufOK && err.ok()) {
      same(want, got);
    }
  }
}

// Raw messages: our verdict and fields agree with protobuf's own parser.
TEST(WireTest, MalformedAndUnusualInputAgreeWithProtobuf) {
  const std::string valid = sampleResponse().SerializeAsString();
  // Lengths are given explicitly so that zero bytes in the literals survive. A tag is field * 8 +
  // type: 20, 29, 32 and 3d are fields 4 to 7 as varint, fixed64, length-delimited and fixed32,
  // none of them known to the response. In the group cases 0b opens field 1, 0c closes it, and 14
  // would close field 2.
  std::vector<RawCase> cases = {
      {"unknown fields of every wire type",
       valid + std::string("\x20\x05", 2) + std::string("\x29", 1) + std::string(8, '\1') +
           std::string("\x32\x02hi", 4) + std::string("\x3d\1\2\3\4", 5)},
      {"known field with another wire type is skipped", std::string("\x08\x07", 2) + valid},
      {"string longer than the message", std::string("\x0a\x10short", 7)},
      {"invalid UTF-8 in a string", std::string("\x0a\x02\xc3\x28", 4)},
      {"invalid UTF-8 in an entity", std::string("\x12\x04\x0a\x02\xff\xfe", 6)},
      {"surrogate encoded in UTF-8", std::string("\x0a\x03\xed\xa0\x80", 5)},
      {"field number zero", std::string("\x02\x00", 2)},
      {"unknown group", std::string("\x0b\x10\x01\x0c", 4) + valid},
      {"group ended by another field's end tag", std::string("\x0b\x14", 2)},
      {"end tag without its group", std::string("\x0c", 1)},
      {"reserved wire type", std::string("\x0e\x00", 2)},
      {"varint of eleven bytes", std::string("\x18") + std::string(10, '\xff') + "\x01"},
      {"truncated fixed32 in an entity", std::string("\x12\x03\x35\x00\x00", 5)},
      {"entity length past the end", std::string("\x12\x7f\x0a", 3)},
  };
  AddPrefixes(cases, valid, 7);
  // The message types are named because they cannot be deduced from the arguments.
  ExpectProtobufVerdicts<v1::PiiResponse, DetectResult>(cases, ParseResponse, expectSame);
}

// The service's side: what it writes is what protobuf writes, byte for byte.
TEST(WireTest, ResponseWrittenAsProtobufWritesIt) {
  const v1::PiiResponse want = sampleResponse();
  std::string got;
  // The call order text, entities, time follows the field numbers 1, 2, 3; another order would
  // still parse but fail the byte comparison.
  AppendResponseText(got, want.anonymized_text());
  for (const v1::PiiEntity& e : want.entities()) {
    AppendResponseEntity(got, {e.entity_type(), e.original_value(), e.pseudonym(), e.start(),
                               e.end(), e.confidence(), e.detection_layer()});
  }
  AppendProcessingTime(got, want.processing_time_ms());
  EXPECT_EQ(got, want.SerializeAsString());

  v1::PiiResponse odd;  // negative zero and a negative time, no text
  odd.add_entities()->set_confidence(-0.0f);
  odd.set_processing_time_ms(-3);
  std::string got2;
  // Adds nothing, so the message starts with the entity: 12 05 35 00 00 00 80, five bytes of
  // content for the negative zero. The time follows as 18 and ten bytes, fd first.
  AppendResponseText(got2, "");
  AppendResponseEntity(got2, {"", "", "", 0, 0, -0.0f, ""});
  AppendProcessingTime(got2, -3);
  EXPECT_EQ(got2, odd.SerializeAsString());
}

TEST(WireTest, RequestReadAsProtobufReadsIt) {
  v1::PiiRequest full;
  full.set_text("Bonjour Marie Dupont, écrivez à marie@exemple.fr");
  full.set_tenant_id("acme");
  full.set_request_id("req-1");
  full.mutable_options()->set_enable_ner(true);
  full.mutable_options()->set_confidence_threshold(0.85f);
  full.mutable_options()->set_zero_retention(true);
  const std::string valid = full.SerializeAsString();
  // Appending one serialized message to another is protobuf's merge: the threshold becomes 0.5
  // while both flags stay true from the first.
  v1::PiiRequest second;  // a later options message merges into the first
  second.mutable_options()->set_confidence_threshold(0.5f);
  // 22 is the options field and the next byte its length. In 22 03 08 ff 01 the flag arrives as
  // 255 and must read as true; in 22 04 20 05 08 01 the unknown field 4 must be stepped over to
  // reach it.
  std::vector<RawCase> cases = {
      {"every field", valid},
      {"empty message", ""},
      {"options merged field by field", valid + second.SerializeAsString()},
      {"bool as a large varint", std::string("\x22\x03\x08\xff\x01", 5)},
      {"unknown fields inside options", std::string("\x22\x04\x20\x05\x08\x01", 6)},
      {"known field with another wire type is skipped", std::string("\x0d\1\2\3\4", 5) + valid},
      {"invalid UTF-8 in the tenant", std::string("\x12\x02\xc3\x28", 4)},
      {"overlong form in the text", std::string("\x0a\x02\xc0\xaf", 4)},
      {"options past the end", std::string("\x22\x05\x08", 3)},
      {"truncated float in options", std::string("\x22\x03\x15\x00\x00", 5)},
      {"field number zero", std::string("\x02\x00", 2)},
  };
  AddPrefixes(cases, valid, 5);
  ExpectProtobufVerdicts<v1::PiiRequest, Request>(
      cases, ParseRequest, [](const v1::PiiRequest& want, const Request& got) {
        EXPECT_EQ(got.text, want.text());
        EXPECT_EQ(got.tenant_id, want.tenant_id());
        EXPECT_EQ(got.request_id, want.request_id());
        EXPECT_EQ(got.enable_ner, want.options().enable_ner());
        EXPECT_EQ(got.confidence_threshold, want.options().confidence_threshold());
        EXPECT_EQ(got.zero_retention, want.options().zero_retention());
      });
}

// The ASCII runs are skipped in blocks: each sequence, at every offset
// within ASCII text, gets the verdict it gets alone.
TEST(WireTest, UTF8CheckedAtEveryOffset) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // The valid ones include f4 8f bf bf, the last code point U+10FFFF; f4 90 80 80 is just past it.
  // c0 af and e0 80 af are overlong forms, ed a0 80 is a surrogate, and the rest are cut short or
  // stray bytes.
  const Case cases[] = {
      {"\xc3\xa9", true},          {"\xe2\x9c\x93", true},  {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  {"\xc3", false},         {"\xc3\x28", false},
      {"\xc0\xaf", false},         {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xff", false},         {"\x80", false},
      {"\xe2\x9c", false},
  };
  for (const Case& c : cases) {
    // Offsets 0 to 33 place the sequence at each position of a block of up to 32 bytes, and across
    // its edge.
    for (size_t before = 0; before <= 33; ++before) {
      // With nothing after it, a cut sequence is met by the end of the string; otherwise by an
      // ASCII byte.
      for (size_t after : {size_t{0}, size_t{3}, size_t{9}, size_t{17}}) {
        const std::string s = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        EXPECT_EQ(IsValidUTF8(s), c.valid) << "sequence " << (&c - cases) << " after " << before;
      }
    }
  }
}

}  // namespace
}  // namespace ostrane::pii::wire
