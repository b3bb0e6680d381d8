/*
 * Drives AnalyzeHandler through a recorder, with a real Client talking to a fake PII server. The
 * tests cover a successful detection down to the exact JSON, the cases that echo the text back,
 * and bodies rejected before the service is called. What the fake server saw and what the logger
 * captured show whether a call was made, which the answer alone cannot tell.
 */
#include "internal/pii/analyze.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/pii/client.h"
#include "internal/pii/testing/fake_server.h"
#include "platform/http/testing.h"

namespace ostrane::pii {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using platform::http::ResponseRecorder;
using testing::FakeServer;
using testing::Reply;
using testing::Seen;

// Runs one request to its end and hands back the recorder. The lambda swaps the arguments: a
// Handler takes the request first, ServeHTTP the writer.
ResponseRecorder Serve(const AnalyzeHandler& h, std::string body) {
  platform::http::Request r;
  r.method = "POST";
  r.path = r.target = "/v1/pii/analyze";
  r.body = std::move(body);
  ResponseRecorder w;
  platform::http::Serve([&h](platform::http::Request& r,
                             platform::http::ResponseWriter& w) { return h.ServeHTTP(w, r); },
                        r, w);
  return w;
}

TEST(AnalyzeHandlerTest, AnswersTypesAndOffsetsOnly) {
  auto server = FakeServer::Start([](const Seen&) {
    Reply r;
    r.result.AnonymizedText = "Bonjour [PII:PERSON:1a2b3c4d] <[PII:EMAIL:00ff00ff]>";
    // The offsets index the original text, not the anonymized one: "Bonjour " takes 0 to 7, the
    // name's 12 characters run from 8 to the exclusive end 20, and the address follows " <" at 22
    // and ends at 38.
    r.result.Entities.push_back(
        {"PERSON", "Marie Dupont", "[PII:PERSON:1a2b3c4d]", 8, 20, 0.85f, "ner"});
    r.result.Entities.push_back(
        {"EMAIL", "marie@exemple.fr", "[PII:EMAIL:00ff00ff]", 22, 38, 1.0f, "regex"});
    return r;
  });
  auto client = Client::New(server->address(), 500ms, true, log::Logger::Discard());
  ASSERT_TRUE(client.ok());
  AnalyzeHandler h(*client, log::Logger::Discard());
  auto w = Serve(h, R"({"text":"Bonjour Marie Dupont <marie@exemple.fr>","other":1})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(
      w.body(),
      R"({"anonymized":"Bonjour [PII:PERSON:1a2b3c4d] \u003c[PII:EMAIL:00ff00ff]\u003e",)"
      R"("entities":[{"type":"PERSON","start":8,"end":20,"confidence":0.8500000238418579,"layer":"ner"},)"
      R"({"type":"EMAIL","start":22,"end":38,"confidence":1,"layer":"regex"}]})"
      "\n");
  // The fake server did return both originals in its entities, so their absence shows that the
  // handler drops them.
  EXPECT_EQ(w.body().find("Marie Dupont"), std::string::npos);
  EXPECT_EQ(w.body().find("marie@exemple.fr"), std::string::npos);

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Bonjour Marie Dupont <marie@exemple.fr>");
  EXPECT_EQ(seen[0].tenant_id, "playground");
  EXPECT_EQ(seen[0].request_id, "playground-analyze");
  EXPECT_TRUE(seen[0].enable_ner);
  EXPECT_FALSE(seen[0].zero_retention);
}

TEST(AnalyzeHandlerTest, EchoesWithoutDetection) {
  auto down = FakeServer::Start();
  const std::string down_addr = down->address();
  // Starting and then stopping a server yields a well-formed address where nothing answers.
  // Creating the client still succeeds, because it connects on demand.
  down->Stop();
  log::CapturingSink sink;
  log::Logger logger(log::Level::kDebug, log::Format::kJSON, sink.sink());
  auto closed = Client::New(down_addr, 50ms, /*failOpen=*/false, logger);
  ASSERT_TRUE(closed.ok());

  struct Case {
    std::string name;
    std::shared_ptr<Client> client;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty text", *closed, R"({"text":""})", "{\"anonymized\":\"\",\"entities\":[]}\n"},
      {"PII disabled", nullptr, R"({"text":"  Marie  "})",
       "{\"anonymized\":\"  Marie  \",\"entities\":[]}\n"},
      {"service failing, fail-closed", *closed, R"({"text":"Marie"})",
       "{\"anonymized\":\"Marie\",\"entities\":[]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzeHandler h(c.client, logger);
    auto w = Serve(h, c.body);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), c.want);
  }
  // Only the third case reaches the service. The empty text uses the same failing client, so
  // sending it would have logged a second line.
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_TRUE(sink.Contains("\"msg\":\"PII analyze failed\""));
  EXPECT_TRUE(sink.Contains("pii: detect RPC: "));
}

TEST(AnalyzeHandlerTest, MalformedBodiesAre400) {
  struct Case {
    std::string body;
    std::string want_message;
  } cases[] = {
      {"", "invalid JSON: EOF"},
      {"{", "invalid JSON: unexpected EOF"},
      {R"({"text":3})", R"(invalid JSON: field "text": expected string, got number)"},
      {"[]", "invalid JSON: expected object, got array"},
  };
  auto server = FakeServer::Start();
  auto client = Client::New(server->address(), 100ms, true, log::Logger::Discard());
  AnalyzeHandler h(*client, log::Logger::Discard());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Serve(h, c.body);
    EXPECT_EQ(w.code(), 400);
    EXPECT_NE(w.body().find("\"type\":\"invalid_request_error\""), std::string::npos) << w.body();
    boost::json::value v = boost::json::parse(w.body());
    // Compared after parsing, since a message with quotes, such as the one naming field "text", is
    // escaped in the raw body.
    EXPECT_EQ(v.at("error").at("message").as_string(), c.want_message);
    EXPECT_EQ(v.at("error").at("code").as_string(), "invalid_request");
  }
  // The server was up and reachable throughout, so an empty list means that decoding failed before
  // any call.
  EXPECT_TRUE(server->requests().empty());
}

}  // namespace
}  // namespace ostrane::pii
