/*
 * Tests the audit helpers directly, then the audit entries that requests through the handler
 * produce. The fixture connects a handler and router to fake adapters, a fake flag store and a
 * logger that keeps entries in memory. A test calls Build first and then Serve, which sends one
 * request, expects exactly one new entry and returns it. Serve counts entries across calls, so a
 * test that swaps the logger must also reset that count and call Build again.
 */
#include "internal/proxy/audit.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/apierror/errors.h"
#include "internal/auditlog/auditlog.h"
#include "internal/crypto/aes.h"
#include "internal/crypto/base64.h"
#include "internal/middleware/context.h"
#include "internal/proxy/handler.h"
#include "internal/router/router.h"
#include "internal/router/testing/fakes.h"
#include "platform/http/testing.h"

namespace ostrane::proxy {
namespace {

using namespace std::chrono_literals;
using router::fakes::FakeAdapter;
using router::fakes::FakeFlagStore;

// The last six names match no prefix and get the default: an unknown family, the empty name, two
// with capitals, and two that lack the hyphen their prefix ends in.
TEST(AuditHelpers, InferProvider) {
  const std::pair<const char*, const char*> cases[] = {
      {"gpt-4o", "openai"},
      {"o1-mini", "openai"},
      {"o3-mini", "openai"},
      {"claude-3-haiku", "anthropic"},
      {"mistral-large", "mistral"},
      {"mixtral-8x7b", "mistral"},
      {"llama3", "ollama"},
      {"phi3", "ollama"},
      {"qwen2", "ollama"},
      {"gemini-pro", "openai"},
      {"", "openai"},
      {"GPT-4o", "openai"},
      {"Claude-3", "openai"},
      {"o1", "openai"},
      {"mistral", "openai"},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(inferProvider(model), want) << model;
  }
}

TEST(AuditHelpers, HashesEstimatesAndNames) {
  // Fixed digests pin the algorithm, the order of the hex digits and the lower case. The other
  // tests compare against sha256hex itself and would not notice a change there.
  EXPECT_EQ(sha256hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ChatRequest req;
  req.Messages = {{"system", "0123456789"}, {"user", "abcdefg"}, {"user", "abc"}};
  // Dividing the 20 bytes as a whole would give 5 instead of 3.
  EXPECT_EQ(estimateTokens(req), 2 + 1 + 0) << "remainder dropped per message";

  ChatResponse resp;
  resp.Choices.push_back({0, {"assistant", "Bonjour"}, "stop"});
  resp.Choices.push_back({1, {"assistant", " Jean"}, "stop"});
  EXPECT_EQ(responseContent(resp), "Bonjour Jean");

  // The type must be found on the error itself and, in the next check, beneath a Wrap. An error
  // with text only falls back to "upstream_error".
  EXPECT_EQ(errorType(Error::WithPayload("x", apierror::NewForbiddenError("no"))),
            "permission_error");
  EXPECT_EQ(errorType(Error::Wrap("router: ",
                                  Error::WithPayload("x", apierror::NewRateLimitError("slow")))),
            "rate_limit_error");
  EXPECT_EQ(errorType(Error("dial tcp: connection refused")), "upstream_error");

  EXPECT_EQ(SensitivityName(routing::Sensitivity::kNone), "none");
  EXPECT_EQ(SensitivityName(routing::Sensitivity::kCritical), "critical");
  // One step outside the scale on either side, made with a cast because the enum has no such
  // names.
  EXPECT_EQ(SensitivityName(static_cast<routing::Sensitivity>(5)), "unknown");
  EXPECT_EQ(SensitivityName(static_cast<routing::Sensitivity>(-1)), "unknown");
}

// Keeps every entry it is given.
class FakeAuditLogger : public auditlog::Logger {
 public:
  void Log(auditlog::AuditEntry e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  // The queries exist to satisfy the interface and answer with empty results; these tests read
  // entries() instead.
  Task<Result<auditlog::AuditResult>> Query(Context&, auditlog::AuditQuery) override {
    co_return auditlog::AuditResult{};
  }
  Task<Result<auditlog::CostResult>> QueryCosts(Context&, auditlog::CostQuery) override {
    co_return auditlog::CostResult{};
  }
  void Start() override {}
  void Stop() override {}
  // Returns a copy made under the lock, so the caller can read it while Log adds more.
  std::vector<auditlog::AuditEntry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  // Guards entries_.
  std::mutex mu_;
  std::vector<auditlog::AuditEntry> entries_;
};

const std::string kKey = crypto::Base64Encode(std::string(32, 'k'), crypto::Alphabet::kStd);

class FireAuditTest : public ::testing::Test {
 protected:
  // Creates the router and handler from the members as they are at this moment. Replacing audit_
  // or flags_ later does not reach a handler that is already built. Only "openai" and "ollama" get
  // adapters, so a mistral or mixtral model has none to go to.
  void Build(bool withEncryptor, bool withFlags) {
    router::Adapters adapters;
    for (const char* n : {"openai", "ollama"}) {
      auto a = std::make_shared<FakeAdapter>(n);
      // The router takes the adapter map, but fake_ shares ownership of each adapter, so a test
      // can still script answers and failures after Build.
      fake_[n] = a;
      adapters.emplace(n, a);
    }
    router_ = router::NewWithEngineAndBreaker(std::move(adapters), nullptr,
                                              circuitbreaker::New(5, 60s), rbac_, logs_.logger());
    if (withEncryptor) {
      encryptor_ = *crypto::NewEncryptor(kKey);
    }
    handler_ = NewWithAudit(router_, nullptr, audit_, encryptor_, logs_.logger());
    if (withFlags) {
      handler_->WithFlagStore(flags_);
    }
  }

  // Sends one POST through the handler and returns the entry it left. The entry must already be
  // logged when the handler call returns, because the list is read straight afterwards without
  // waiting.
  auditlog::AuditEntry Serve(std::string body, std::vector<std::string> roles = {"admin"},
                             std::string tenant = "t-1") {
    platform::http::Request r;
    r.method = "POST";
    r.path = r.target = "/v1/chat/completions";
    r.body = std::move(body);
    // No middleware runs here, so the request ID and the claims are put into the context by hand.
    // The entry's user, tenant, role and department come from these values.
    middleware::withRequestID(r.ctx, "req-1");
    middleware::WithClaims(r.ctx, {"u-1", tenant, "u@example.org", std::move(roles), "legal"});
    platform::http::ResponseRecorder w;
    auto before = std::chrono::system_clock::now();
    platform::http::Serve(handler_->AsHandler(), r, w);
    auto entries = audit_->entries();
    // EXPECT and not ASSERT: an ASSERT can only be used in a function that returns void, and this
    // one returns the entry. That is also why an empty list needs its own check before back().
    EXPECT_EQ(entries.size(), served_ + 1) << "one entry per dispatched request";
    served_ = entries.size();
    if (entries.empty()) {
      return {};
    }
    auditlog::AuditEntry e = entries.back();
    // Allows one second of slack against the time taken just before the call.
    EXPECT_GE(e.Timestamp, before - 1s);
    return e;
  }

  // The contents are 10 and 7 bytes long, which gives an estimate of 2 + 1 = 3 tokens. Expected
  // totals and costs in the tests below depend on these lengths.
  static std::string Body(std::string_view model, bool stream = false) {
    return R"({"model":")" + std::string(model) +
           R"(","messages":[{"role":"system","content":"0123456789"},{"role":"user","content":"bonjour"}])" +
           (stream ? R"(,"stream":true})" : "}");
  }

  // "gpt-4o" is left out of this list, and the refused case in FailuresCarryTheirErrorType relies
  // on that.
  config::RBACConfig rbac_{{"gpt-4o-mini", "gpt-3.5-turbo", "mistral-small"}, false};
  router::fakes::LogCapture logs_;
  std::map<std::string, std::shared_ptr<FakeAdapter>> fake_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<FakeAuditLogger> audit_ = std::make_shared<FakeAuditLogger>();
  std::shared_ptr<FakeFlagStore> flags_ = std::make_shared<FakeFlagStore>();
  std::shared_ptr<crypto::Encryptor> encryptor_;
  std::shared_ptr<Handler> handler_;
  size_t served_ = 0;
};

TEST_F(FireAuditTest, PlainAnswerRecordsTheAnswer) {
  Build(/*withEncryptor=*/false, /*withFlags=*/true);
  // Set after Build, which creates the adapters. The answer names another model than the request
  // and has two choices, so the test can tell requested from used model and check that both
  // choices are hashed.
  fake_["openai"]->on_send = [](const ChatRequest&) -> Result<ChatResponse> {
    ChatResponse r = router::fakes::Answer("id", "Bonjour", 2000);
    r.Choices.push_back({1, {"assistant", " Jean"}, "stop"});
    r.Model = "gpt-4o-mini-2024-07-18";
    return r;
  };
  auditlog::AuditEntry e = Serve(Body("gpt-4o"));
  EXPECT_EQ(e.RequestID, "req-1");
  EXPECT_EQ(e.TenantID, "t-1");
  EXPECT_EQ(e.UserID, "u-1");
  EXPECT_EQ(e.Department, "legal");
  EXPECT_EQ(e.UserRole, "admin");
  EXPECT_EQ(e.ModelRequested, "gpt-4o");
  EXPECT_EQ(e.ModelUsed, "gpt-4o-mini-2024-07-18");
  EXPECT_EQ(e.Provider, "openai");
  // The hash covers the user message alone; the system message in the body plays no part.
  EXPECT_EQ(e.PromptHash, sha256hex("bonjour"));
  EXPECT_EQ(e.ResponseHash, sha256hex("Bonjour Jean")) << "every choice, in order";
  EXPECT_EQ(e.PromptAnonymized, "") << "no encryptor: no prompt text is stored";
  EXPECT_EQ(e.SensitivityLevel, "none");
  EXPECT_EQ(e.TokenInput, 3);
  EXPECT_EQ(e.TokenOutput, 1997);
  EXPECT_EQ(e.TokenTotal, 2000);
  // 2000 tokens at 0.00015 per 1000. The model name also starts with "gpt-4o", whose rate of 0.005
  // would give 0.01, so the longer match has to win.
  EXPECT_DOUBLE_EQ(e.CostUSD, 0.0003) << "longest prefix openai/gpt-4o-mini";
  EXPECT_GE(e.LatencyMs, 0);
  EXPECT_EQ(e.Status, "ok");
  EXPECT_EQ(e.ErrorType, "");
  EXPECT_FALSE(e.Stream);
  // Exactly one lookup per request, made with the tenant and the billing flag's key.
  ASSERT_EQ(flags_->asked.size(), 1u);
  EXPECT_EQ(flags_->asked[0], (std::pair<std::string, std::string>{"t-1", "billing_enabled"}));
}

// A stream passes no response to the audit step, even when it succeeds. Provider and model
// therefore come from the request, the response hash stays empty, and only the total is filled,
// with the estimate of 3.
TEST_F(FireAuditTest, StreamIsEstimatedFromTheRequest) {
  Build(false, true);
  auditlog::AuditEntry e = Serve(Body("gpt-4o-mini", /*stream=*/true));
  EXPECT_TRUE(e.Stream);
  EXPECT_EQ(e.Status, "ok");
  EXPECT_EQ(e.Provider, "openai");
  EXPECT_EQ(e.ModelUsed, "gpt-4o-mini");
  EXPECT_EQ(e.TokenInput, 0);
  EXPECT_EQ(e.TokenOutput, 0);
  EXPECT_EQ(e.TokenTotal, 10 / 4 + 7 / 4);
  EXPECT_EQ(e.ResponseHash, "");
  EXPECT_DOUBLE_EQ(e.CostUSD, 0.00015 * 3 / 1000);
}

// Each case runs once plain and once as a stream, and both must give the same entry apart from the
// stream flag. Without a response, the provider is inferred from the model name, which is how the
// mixtral case reports "mistral" although no such adapter exists.
TEST_F(FireAuditTest, FailuresCarryTheirErrorType) {
  Build(false, true);
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> roles;
    Error err;  // the adapter's failure, if any
    const char* wantType;
    const char* wantProvider;
  };
  const Case cases[] = {
      {"access refused by the router", "gpt-4o", {"user"}, Error(), "permission_error", "openai"},
      {"plain transport error",
       "gpt-4o",
       {"admin"},
       Error("dial tcp: connection refused"),
       "upstream_error",
       "openai"},
      {"rate limited upstream",
       "gpt-4o",
       {"admin"},
       Error::WithPayload("429", apierror::NewRateLimitError("slow down")),
       "rate_limit_error",
       "openai"},
      // No "mistral" adapter here: the error is the router's (not checked).
      {"inferred from a mixtral model",
       "mixtral-8x7b",
       {"admin"},
       Error("boom"),
       nullptr,
       "mistral"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.err.ok()) {
      // Set once per case, so the failure has to last for both requests of the inner loop.
      fake_["openai"]->FailWith(c.err);
    }
    for (bool stream : {false, true}) {
      auditlog::AuditEntry e = Serve(Body(c.model, stream), c.roles);
      EXPECT_EQ(e.Status, "error");
      if (c.wantType != nullptr) {
        EXPECT_EQ(e.ErrorType, c.wantType);
      }
      EXPECT_EQ(e.Provider, c.wantProvider);
      EXPECT_EQ(e.ModelUsed, c.model);
      EXPECT_EQ(e.ResponseHash, "");
      EXPECT_EQ(e.TokenTotal, 3);
      // Failed requests still carry an estimated cost: 3 tokens at 0.005 per 1000 for gpt-4o. The
      // mixtral case expects zero.
      EXPECT_DOUBLE_EQ(e.CostUSD, c.model == "gpt-4o" ? 0.005 * 3 / 1000 : 0.0);
      EXPECT_EQ(e.Stream, stream);
    }
  }
}

TEST_F(FireAuditTest, BillingFlag) {
  struct Case {
    const char* name;
    bool withFlags;
    bool enabled;
    Error err;
    std::string tenant;
    double want;
    bool asked;
  };
  // The 7 is the token total in the fake adapter's default answer. An estimate from the request
  // body would give 3, so this also shows that the response's usage was taken.
  const double full = 0.00015 * 7 / 1000;
  // The failing lookup has enabled set to false as well, so keeping the cost there proves that the
  // error outweighs the value.
  const Case cases[] = {
      {"flag on", true, true, Error(), "t-1", full, true},
      {"flag off (or never set)", true, false, Error(), "t-1", 0, true},
      {"lookup fails: cost kept", true, false, Error("pg down"), "t-1", full, true},
      {"no flag store", false, false, Error(), "t-1", full, false},
      {"no tenant: no lookup", true, false, Error(), "", full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own logger and flag store, or earlier entries and lookups would count
    // towards it. Both are replaced before Build hands them to the new handler, and served_
    // restarts at 0 to match the empty logger.
    audit_ = std::make_shared<FakeAuditLogger>();
    flags_ = std::make_shared<FakeFlagStore>();
    flags_->enabled = c.enabled;
    flags_->err = c.err;
    served_ = 0;
    Build(false, c.withFlags);
    auditlog::AuditEntry e = Serve(Body("gpt-4o-mini"), {"admin"}, c.tenant);
    EXPECT_DOUBLE_EQ(e.CostUSD, c.want);
    // Cost alone can't tell a skipped lookup from one that answered true, since both keep the full
    // amount. Whether the store was asked separates them.
    EXPECT_EQ(!flags_->asked.empty(), c.asked);
  }
}

TEST_F(FireAuditTest, PromptIsEncryptedWithAKey) {
  Build(/*withEncryptor=*/true, true);
  auditlog::AuditEntry a = Serve(Body("gpt-4o-mini"));
  auditlog::AuditEntry b = Serve(Body("gpt-4o-mini"));
  ASSERT_FALSE(a.PromptAnonymized.empty());
  // Two identical requests must not give the same stored text, or equal prompts could be
  // recognised in the log.
  EXPECT_NE(a.PromptAnonymized, b.PromptAnonymized) << "fresh nonce";
  auto plain = encryptor_->Decrypt(a.PromptAnonymized);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, "bonjour");
  EXPECT_EQ(a.PromptAnonymized.find("bonjour"), std::string::npos);
  // No user message: nothing to encrypt, the hash is the empty text's.
  auditlog::AuditEntry none =
      Serve(R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"only"}]})");
  // An encryptor is present, but an empty prompt skips encryption, so the field stays empty
  // instead of holding an encrypted empty string.
  EXPECT_EQ(none.PromptAnonymized, "");
  EXPECT_EQ(none.PromptHash, sha256hex(""));
}

TEST_F(FireAuditTest, RejectedRequestsLeaveNoEntry) {
  Build(false, true);
  // Goes to the handler directly, because Serve expects a new entry from each call. The body fails
  // to decode, so the request is answered with 400 and never reaches the audit step.
  platform::http::Request r;
  r.method = "POST";
  r.body = "not json";
  platform::http::ResponseRecorder w;
  platform::http::Serve(handler_->AsHandler(), r, w);
  EXPECT_EQ(w.code(), 400);
  EXPECT_TRUE(audit_->entries().empty());
}

}  // namespace
}  // namespace ostrane::proxy
