// The pseudonymisation step of the chat handler against a real gRPC PII
// service (scripted), the real provider router and a fake provider.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "internal/middleware/context.h"
#include "internal/pii/client.h"
#include "internal/pii/testing/fake_server.h"
#include "internal/proxy/handler.h"
#include "internal/router/router.h"
#include "internal/router/testing/fakes.h"
#include "platform/http/testing.h"

namespace ostrane::proxy {
namespace {

using namespace std::chrono_literals;
using pii::testing::FakeServer;
using pii::testing::Reply;
using pii::testing::Seen;
using platform::http::ResponseRecorder;
using router::fakes::FakeAdapter;
using router::fakes::FakeFlagStore;
using router::fakes::FieldOf;

// The streamed events below spell out the PERSON token literally, so a change here must be
// repeated there.
constexpr std::string_view kPerson = "[PII:PERSON:1a2b3c4d]";
constexpr std::string_view kEmail = "[PII:EMAIL:00ff00ff]";

// Replaces "Marie Dupont" and "marie@exemple.fr" by their tokens.
Reply pseudonymise(const Seen& s) {
  Reply r;
  r.result.AnonymizedText = s.text;
  r.result.ProcessingTimeMs = 4;
  for (auto [value, token, type] : {std::tuple{"Marie Dupont", kPerson, "PERSON"},
                                    std::tuple{"marie@exemple.fr", kEmail, "EMAIL"}}) {
    std::string_view v = value;
    size_t at = r.result.AnonymizedText.find(v);
    if (at == std::string::npos) {
      continue;
    }
    r.result.AnonymizedText.replace(at, v.size(), token);
    r.result.Entities.push_back({type, std::string(v), std::string(token), static_cast<int32_t>(at),
                                 static_cast<int32_t>(at + v.size()), 0.9f, "test"});
  }
  return r;
}

// Serve sends a body through the handler, which asks server_ to pseudonymise the prompt and then
// routes it to the fake provider. What the service saw is in server_->requests(), what the
// provider got in sent_, and what routing was told in engine_->last.
class PIIStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeServer::Start(pseudonymise);
    // A fatal failure in SetUp keeps gtest from running the test body, so tests can use server_
    // without checking it.
    ASSERT_TRUE(server_);
    openai_ = std::make_shared<FakeAdapter>("openai");
    // Keeps a copy of the request for the checks and answers with tokens, so that restoration has
    // something to work on. The second choice also holds a PERSON token that the service never
    // issued.
    openai_->on_send = [this](const ChatRequest& req) -> Result<ChatResponse> {
      sent_ = req;
      auto a = router::fakes::Answer("resp", "Bonjour " + std::string(kPerson) + " !");
      a.Choices.push_back(
          {1, {"assistant", std::string(kEmail) + " / [PII:PERSON:ffffffff]"}, "stop"});
      return a;
    };
    router::Adapters adapters{{"openai", openai_}};
    router_ = router::NewWithEngineAndBreaker(std::move(adapters), engine_,
                                              circuitbreaker::New(5, 60s), rbac_, logs_.logger());
    Build(server_->address(), true);
  }
  // Replaces only the client and the handler. The router, engine, provider and logs stay, so their
  // counts add up over several calls in one test. Without a flag store the handler runs on its
  // defaults.
  void Build(const std::string& addr, bool failOpen,
             std::shared_ptr<flags::FlagStore> flags = nullptr) {
    auto client = pii::Client::New(addr, 500ms, failOpen, logs_.logger());
    ASSERT_TRUE(client.ok());
    handler_ = NewWithAudit(router_, *client, nullptr, nullptr, logs_.logger());
    if (flags) {
      handler_->WithFlagStore(flags);
    }
  }
  ResponseRecorder Serve(std::string body, std::string tenant = "t-1") {
    platform::http::Request r;
    r.method = "POST";
    r.path = r.target = "/v1/chat/completions";
    r.body = std::move(body);
    // The request ID and the claims go in before serving because the PII call takes its request
    // and tenant IDs from them.
    middleware::withRequestID(r.ctx, "abc");
    middleware::WithClaims(r.ctx, {"u-1", std::move(tenant), "u@example.org", {"admin"}, ""});
    ResponseRecorder w;
    platform::http::Serve(handler_->AsHandler(), r, w);
    return w;
  }
  // messages must be a complete JSON array, as it is inserted without any check or escaping.
  static std::string Body(std::string_view messages, bool stream = false) {
    return R"({"model":"gpt-4o","messages":)" + std::string(messages) +
           (stream ? R"(,"stream":true})" : "}");
  }

  config::RBACConfig rbac_{{"gpt-4o-mini"}, false};
  router::fakes::LogCapture logs_;
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<FakeAdapter> openai_;
  std::shared_ptr<router::fakes::FakeEngine> engine_ =
      std::make_shared<router::fakes::FakeEngine>();
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<Handler> handler_;
  // The last request that reached on_send. A request that stops earlier leaves the previous value
  // here, so check the call count as well in such cases.
  ChatRequest sent_;
};

// The name stands in three messages to show which of them is changed. The last role is written
// "User", so the search for the user message has to ignore case.
constexpr std::string_view kFourMessages =
    R"([{"role":"system","content":"S Marie Dupont"},{"role":"user","content":"A Marie Dupont"},)"
    R"({"role":"assistant","content":"X"},)"
    R"({"role":"User","content":"B: Marie Dupont <marie@exemple.fr>"}])";

TEST_F(PIIStepTest, LastUserMessageOnlyAndPlainAnswerRestored) {
  auto w = Serve(Body(kFourMessages));
  ASSERT_EQ(w.code(), 200) << w.body();

  auto seen = server_->requests();
  // Four messages lead to a single call, for the last user message alone. The fatal assertion also
  // guards the indexing below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "B: Marie Dupont <marie@exemple.fr>");
  EXPECT_EQ(seen[0].tenant_id, "t-1");
  EXPECT_EQ(seen[0].request_id, "abc");
  // With no flag store, entity recognition is requested and zero retention is not.
  EXPECT_TRUE(seen[0].enable_ner);
  EXPECT_FALSE(seen[0].zero_retention);

  ASSERT_EQ(sent_.Messages.size(), 4u);
  EXPECT_EQ(sent_.Messages[0].Content, "S Marie Dupont");
  EXPECT_EQ(sent_.Messages[1].Content, "A Marie Dupont");
  EXPECT_EQ(sent_.Messages[3].Content,
            "B: " + std::string(kPerson) + " <" + std::string(kEmail) + ">");
  // The highest level among PERSON (high) and EMAIL (medium) reaches routing.
  EXPECT_EQ(engine_->last.Sensitivity, routing::Sensitivity::kHigh);

  auto got = boost::json::parse(w.body());
  // Restoration covers every choice, not just the first. The token ending in ffffffff is missing
  // from this request's map and therefore stays as it is.
  EXPECT_EQ(got.at("choices").at(0).at("message").at("content").as_string(),
            "Bonjour Marie Dupont !");
  EXPECT_EQ(got.at("choices").at(1).at("message").at("content").as_string(),
            "marie@exemple.fr / [PII:PERSON:ffffffff]");

  auto dbg = logs_.With("pii anonymized prompt");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(FieldOf(dbg[0], "level"), "debug");
  EXPECT_EQ(FieldOf(dbg[0], "entities"), "2");
  // The 4 is the ProcessingTimeMs that pseudonymise reports, not a measured time.
  EXPECT_EQ(FieldOf(dbg[0], "pii_ms"), "4");
}

TEST_F(PIIStepTest, FlagsDecideAndZeroRetentionIsForwarded) {
  // enabled is the store's answer for all flags alike, and want_asked lists the expected questions
  // in order. When the store fails, the answer is ignored and defaults apply: pseudonymisation
  // stays on and zero retention off. Without a tenant the store is not asked at all, so
  // pseudonymisation runs even though enabled is false.
  struct Case {
    std::string name;
    bool has_store;
    bool enabled;
    Error err;
    std::string tenant;
    bool want_call;
    bool want_zero_retention;
    std::vector<std::string> want_asked;
  } cases[] = {
      {"no flag store", false, true, Error(), "t-1", true, false, {}},
      {"flags on", true, true, Error(), "t-1", true, true, {"pii_enabled", "zero_retention"}},
      {"pii_enabled off", true, false, Error(), "t-1", false, false, {"pii_enabled"}},
      {"store failing",
       true,
       true,
       Error("db down"),
       "t-1",
       true,
       false,
       {"pii_enabled", "zero_retention"}},
      {"no tenant", true, false, Error(), "", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeFlagStore>();
    store->enabled = c.enabled;
    store->err = c.err;
    Build(server_->address(), true, c.has_store ? store : nullptr);
    // The server lives through all cases and its request list keeps growing, so each case compares
    // against the count from before.
    size_t before = server_->requests().size();
    auto w = Serve(Body(R"([{"role":"user","content":"Marie Dupont"}])"), c.tenant);
    EXPECT_EQ(w.code(), 200);
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), before + (c.want_call ? 1 : 0));
    if (c.want_call) {
      EXPECT_EQ(seen.back().zero_retention, c.want_zero_retention);
      EXPECT_EQ(sent_.Messages[0].Content, kPerson);
    } else {
      // With the flag off, the prompt goes to the provider in clear.
      EXPECT_EQ(sent_.Messages[0].Content, "Marie Dupont");
    }
    std::vector<std::string> asked;
    for (const auto& [tenant, name] : store->asked) {
      EXPECT_EQ(tenant, "t-1");
      asked.push_back(name);
    }
    // The order counts: pii_enabled comes first, and when it is off the retention flag is not
    // asked for, as there is no call to apply it to.
    EXPECT_EQ(asked, c.want_asked);
  }
}

TEST_F(PIIStepTest, EntitiesWithUnchangedTextGiveNoMap) {
  // The entities are kept but the text is put back, as from a service that detects without
  // replacing.
  server_->SetFn([](const Seen& s) {
    Reply r = pseudonymise(s);
    r.result.AnonymizedText = s.text;
    return r;
  });
  auto w = Serve(Body(R"([{"role":"user","content":"marie@exemple.fr"}])"));
  ASSERT_EQ(w.code(), 200);
  // Sensitivity comes from the entities, not from a change in the text: EMAIL alone gives medium.
  EXPECT_EQ(engine_->last.Sensitivity, routing::Sensitivity::kMedium);
  EXPECT_EQ(sent_.Messages[0].Content, "marie@exemple.fr");
  // No map: the answer's tokens stay.
  auto got = boost::json::parse(w.body());
  EXPECT_EQ(got.at("choices").at(0).at("message").at("content").as_string(),
            "Bonjour " + std::string(kPerson) + " !");
  EXPECT_EQ(logs_.Count("pii anonymized prompt"), 0u);
}

// A system message is not sent to the service even when it holds a name, and with no entities the
// sensitivity stays at none.
TEST_F(PIIStepTest, NoUserMessageNoCall) {
  auto w = Serve(Body(R"([{"role":"system","content":"Marie Dupont"}])"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(engine_->last.Sensitivity, routing::Sensitivity::kNone);
}

TEST_F(PIIStepTest, ServiceDownFailClosedIs502FailOpenPasses) {
  // The address is read before the stop so that both clients below aim at a port where nothing
  // answers.
  const std::string addr = server_->address();
  server_->Stop();

  Build(addr, /*failOpen=*/false);
  auto w = Serve(Body(R"([{"role":"user","content":"Marie Dupont"}])"));
  EXPECT_EQ(w.code(), 502);
  auto e = boost::json::parse(w.body()).at("error");
  EXPECT_EQ(e.at("type").as_string(), "api_error");
  EXPECT_EQ(e.at("code").as_string(), "upstream_error");
  std::string msg(e.at("message").as_string());
  // Only the start of the message is compared, since the rest of the RPC error depends on the
  // system.
  EXPECT_EQ(msg.rfind("PII service error: pii: detect RPC: rpc error: code = Unavailable", 0), 0u)
      << msg;
  // Failing closed means that the unprotected prompt never gets to the provider. The error is told
  // to the client alone; nothing is logged.
  EXPECT_EQ(openai_->send_calls, 0);
  EXPECT_TRUE(logs_.Lines().empty());

  // The same outage, but now the original text goes on to the provider and a log line is the only
  // trace of it.
  Build(addr, /*failOpen=*/true);
  w = Serve(Body(R"([{"role":"user","content":"Marie Dupont"}])"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(sent_.Messages[0].Content, "Marie Dupont");
  EXPECT_EQ(logs_.Count("pii service unavailable — fail open, returning original text"), 1u);
}

// No flag store is set, so the stream is not restored. The prompt is still pseudonymised, as the
// single service call shows, and the client sees the token instead of the name.
TEST_F(PIIStepTest, StreamedAnswerKeepsTokens) {
  openai_->events = {R"(data: {"choices":[{"delta":{"content":"Bonjour [PII:PERSON:1a2b3c4d]"}}]})",
                     "data: [DONE]"};
  auto w = Serve(Body(R"([{"role":"user","content":"Marie Dupont"}])", /*stream=*/true));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_NE(w.body().find("Bonjour [PII:PERSON:1a2b3c4d]"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find("Marie"), std::string::npos);
}

}  // namespace
}  // namespace ostrane::proxy

namespace ostrane::proxy {
namespace {

// Answers IsEnabled from a set of names that are on.
class NamedFlags : public FakeFlagStore {
 public:
  explicit NamedFlags(std::set<std::string> on) : on_(std::move(on)) {}
  // Answers by name, where the base class has one answer for all flags; the test needs pii_enabled
  // on while the restore flag is off. Questions still go into the inherited asked list, which the
  // test reads. The tenant can be moved, but name is copied because the lookup needs it
  // afterwards.
  Task<Result<bool>> IsEnabled(Context&, std::string tenant, std::string name) override {
    asked.emplace_back(std::move(tenant), name);
    co_return on_.count(name) > 0;
  }

 private:
  std::set<std::string> on_;
};

TEST_F(PIIStepTest, StreamRestorationFollowsItsFlag) {
  // The token split over three events, as providers do.
  openai_->events = {R"(data: {"choices":[{"index":0,"delta":{"content":"Bonjour [PII:PE"}}]})",
                     R"(data: {"choices":[{"index":0,"delta":{"content":"RSON:1a2b"}}]})",
                     R"(data: {"choices":[{"index":0,"delta":{"content":"3c4d] !"}}]})",
                     R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                     "data: [DONE]"};
  // With the flag on, text that may be the start of a token is held back. "Bonjour [PII:PE" gives
  // "Bonjour " and keeps the rest, "RSON:1a2b" completes nothing and gives an empty content, and
  // "3c4d] !" closes the token and gives "Marie Dupont !". With the flag absent the three pieces
  // pass unchanged.
  struct Case {
    std::string name;
    std::set<std::string> on;
    std::vector<std::string> want_contents;
  } cases[] = {
      {"flag on", {"pii_enabled", "pii_restore_stream"}, {"Bonjour ", "", "Marie Dupont !"}},
      {"flag absent", {"pii_enabled"}, {"Bonjour [PII:PE", "RSON:1a2b", "3c4d] !"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<NamedFlags>(c.on);
    Build(server_->address(), true, store);
    auto w = Serve(Body(R"([{"role":"user","content":"Marie Dupont"}])", /*stream=*/true));
    EXPECT_EQ(w.code(), 200);
    std::vector<std::string> contents;
    // Collects each content value in the body. The searched key with its opening quote is 11
    // characters long, and the value runs to the next quote, which works as long as no content
    // holds an escaped one.
    for (size_t p = 0; (p = w.body().find("\"content\":\"", p)) != std::string::npos;) {
      p += 11;
      contents.push_back(w.body().substr(p, w.body().find('"', p) - p));
    }
    EXPECT_EQ(contents, c.want_contents) << w.body();
    // The finishing event has no content, so it adds nothing to the list, but it must still arrive
    // just before [DONE].
    EXPECT_NE(w.body().find("\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"),
              std::string::npos);
    // The restore flag is asked last, after those for the PII call, and in both cases. The store
    // is new in each round, so the entry cannot come from the one before.
    EXPECT_EQ(store->asked.back().second, "pii_restore_stream");
  }
}

}  // namespace
}  // namespace ostrane::proxy
