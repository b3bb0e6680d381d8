/*
 * Exercises the router from its pure helpers up to whole requests. Tables cover access, token
 * estimates and static resolution; DispatchTest then sends requests through a router whose
 * adapters, engine and flag store are fakes, with a real breaker on a hand-moved clock. Its tests
 * script a fake, send, and read the result back from the answer, the call counters, the captured
 * log and the breaker's state. One test works on the breaker alone, and another puts the live
 * routing engine behind the router. Fakes, log and context belong to the fixture, so within a test
 * their state carries over from one request to the next.
 */
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include "internal/apierror/errors.h"
#include "internal/middleware/context.h"
#include "internal/router/testing/fakes.h"
#include "internal/routing/cache.h"
#include "internal/routing/store.h"
#include "internal/routing/templates.h"
#include "platform/http/testing.h"

namespace ostrane::router {

// Reaches the private steps that have behaviour of their own.
struct RouterPeer {
  // Copies the name out, because the candidate's view points into the router's own map.
  static Result<std::string> Resolve(const Router& r, std::string_view model) {
    auto c = r.resolve(model);
    if (!c.ok()) {
      return c.error();
    }
    return std::string(c->name);
  }
};

namespace {

using namespace std::chrono_literals;
using fakes::Await;
using fakes::FakeAdapter;
using fakes::FieldOf;
using platform::http::ResponseRecorder;

// The false is AuditorCanComplete, so auditors are refused unless a test changes it.
config::RBACConfig DefaultRBAC() {
  return config::RBACConfig{{"gpt-4o-mini", "gpt-3.5-turbo", "mistral-small"}, false};
}

const std::string kGpt4oRefusal =
    "model \"gpt-4o\" is not available for your role \u2014 allowed models for your role: "
    "[gpt-4o-mini, gpt-3.5-turbo, mistral-small]. Contact your administrator to request access.";

// The rows pin the order of the checks as well as their results. {"user", "manager"} passes
// because one strong role is enough, while {"auditor", "user"} is refused even for a listed model
// because the auditor check comes before the list. An unknown role and no role at all both fall
// through to the list. Roles match in any case, models do not: "GPT-4O-MINI" is refused.
TEST(HasAccessTest, Table) {
  config::RBACConfig rbac = DefaultRBAC();
  config::RBACConfig auditors = rbac;
  auditors.AuditorCanComplete = true;
  config::RBACConfig empty{{}, false};
  const std::string kAuditor = "auditors are not permitted to make completion requests";
  struct Case {
    std::vector<std::string> roles;
    std::string model;
    const config::RBACConfig* rbac;
    std::string want;  // empty: allowed
  } cases[] = {
      {{"Admin"}, "gpt-4o", &rbac, ""},
      {{"MANAGER"}, "claude-3-opus", &rbac, ""},
      {{"user", "manager"}, "gpt-4o", &rbac, ""},
      {{"auditor"}, "gpt-4o-mini", &rbac, kAuditor},
      {{"auditor", "user"}, "gpt-4o-mini", &rbac, kAuditor},
      {{"Auditor"}, "gpt-4o", &auditors, ""},
      {{"user"}, "gpt-4o-mini", &rbac, ""},
      {{"user"}, "gpt-4o-mini-2024-07-18", &rbac, ""},
      {{"user"}, "mistral-small-latest", &rbac, ""},
      {{"user"}, "gpt-4o", &rbac, kGpt4oRefusal},
      {{"user"},
       "GPT-4O-MINI",
       &rbac,
       "model \"GPT-4O-MINI\" is not available for your role \u2014 allowed models for your role: "
       "[gpt-4o-mini, gpt-3.5-turbo, mistral-small]. Contact your administrator to request "
       "access."},
      {{}, "gpt-3.5-turbo", &rbac, ""},
      {{}, "gpt-4o", &rbac, kGpt4oRefusal},
      {{"reviewer"}, "gpt-4o", &rbac, kGpt4oRefusal},
      {{"user"},
       "gpt-4o-mini",
       &empty,
       "model \"gpt-4o-mini\" is not available for your role \u2014 allowed models for your role: "
       "[]. Contact your administrator to request access."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Error err = HasAccess(c.roles, c.model, *c.rbac);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    // An assertion and not an expectation, as the lines below read the error through a pointer.
    ASSERT_FALSE(err.ok());
    const apierror::APIError* api = apierror::AsAPIError(err);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->HTTPStatus, 403);
    EXPECT_EQ(api->Type, "permission_error");
    EXPECT_EQ(api->Code, "insufficient_permissions");
    EXPECT_EQ(api->Message, c.want);
  }
}

// The sizes are chosen so that dividing the total would show. {3, 3, 3} gives 0 and not 9 / 4 = 2,
// and {7, 7} gives 1 + 1 = 2 and not 14 / 4 = 3.
TEST(EstimateTokensTest, Table) {
  struct Case {
    std::vector<size_t> sizes;
    int64_t want;
  } cases[] = {
      {{400, 401, 3}, 200}, {{3, 3, 3}, 0}, {{}, 0}, {{4}, 1}, {{7, 7}, 2},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    for (size_t n : c.sizes) {
      req.Messages.push_back({"user", std::string(n, 'x')});
    }
    EXPECT_EQ(estimateTokens(req), c.want);
  }
  // Bytes, not characters: four "é" are eight bytes.
  ChatRequest req;
  req.Messages.push_back({"user", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"});
  EXPECT_EQ(estimateTokens(req), 2);
}

// Each fake is registered under the name it is built with, so a provider name in an answer can be
// traced to its adapter.
Adapters Registry(std::initializer_list<const char*> names) {
  Adapters a;
  for (const char* n : names) {
    a.emplace(n, std::make_shared<FakeAdapter>(n));
  }
  return a;
}

// Azure is registered but no rule names it, so no row expects it. The second router lacks both
// anthropic and mistral, so models of either end at openai, while "llama3" still finds its own
// provider.
TEST(ResolveTest, StaticRules) {
  config::RBACConfig rbac = DefaultRBAC();
  Router all(Registry({"openai", "anthropic", "azure", "mistral", "ollama"}), rbac,
             platform::log::Logger::Discard());
  Router NoAnthropic(Registry({"openai", "ollama"}), rbac, platform::log::Logger::Discard());
  struct Case {
    const Router* r;
    std::string model;
    std::string want;
  } cases[] = {
      {&all, "gpt-4o", "openai"},
      {&all, "o1-mini", "openai"},
      {&all, "o3-mini", "openai"},
      {&all, "claude-3-opus", "anthropic"},
      {&all, "mistral-small-latest", "mistral"},
      {&all, "mixtral-8x7b", "mistral"},
      {&all, "llama3", "ollama"},
      {&all, "phi3", "ollama"},
      {&all, "qwen2.5", "ollama"},
      {&all, "philosopher", "ollama"},    // no hyphen after "phi"
      {&all, "Claude-3-opus", "openai"},  // case-sensitive
      {&all, "gemini-pro", "openai"},
      {&all, "", "openai"},
      {&NoAnthropic, "claude-3-opus", "openai"},
      {&NoAnthropic, "mistral-large", "openai"},
      {&NoAnthropic, "llama3", "ollama"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto got = RouterPeer::Resolve(*c.r, c.model);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // Here the fallback is missing too, the one case in which resolve fails. The message must name
  // anthropic, the rule's choice, and not openai, which was looked up last.
  Router none(Registry({"ollama"}), rbac, platform::log::Logger::Discard());
  auto got = RouterPeer::Resolve(none, "claude-3-opus");
  ASSERT_FALSE(got.ok());
  const apierror::APIError* api = apierror::AsAPIError(got.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->HTTPStatus, 502);
  EXPECT_EQ(api->Type, "api_error");
  EXPECT_EQ(api->Code, "upstream_error");
  EXPECT_EQ(
      api->Message,
      "no adapter configured for model \"claude-3-opus\" (resolved to provider \"anthropic\")");
  // No rule matches this name, so openai is the provider reported. The quote inside the model must
  // come out escaped.
  got = RouterPeer::Resolve(none, "a\"b");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "no adapter configured for model \"a\\\"b\" (resolved to provider \"openai\")");
}

// Neither model is on the default user list and no claims are given, yet both reach an adapter:
// Validate makes no access check. The counters show that only the resolved adapter is asked.
TEST(ValidateTest, UsesTheStaticallyResolvedAdapter) {
  config::RBACConfig rbac = DefaultRBAC();
  auto openai = std::make_shared<FakeAdapter>("openai");
  auto anthropic = std::make_shared<FakeAdapter>("anthropic");
  anthropic->validate_err = apierror::NewBadRequestError("anthropic says no");
  Router r({{"openai", openai}, {"anthropic", anthropic}}, rbac, platform::log::Logger::Discard());
  ChatRequest req;
  req.Model = "claude-3-haiku";
  req.Messages = {{"user", "hi"}};
  EXPECT_EQ(r.Validate(req).message(), "anthropic says no");
  EXPECT_EQ(openai->validate_calls, 0);
  req.Model = "gpt-4o";
  EXPECT_TRUE(r.Validate(req).ok());
  EXPECT_EQ(openai->validate_calls, 1);
}

TEST(HealthCheckTest, FirstFailureNamesProvider) {
  config::RBACConfig rbac = DefaultRBAC();
  auto openai = std::make_shared<FakeAdapter>("openai");
  auto ollama = std::make_shared<FakeAdapter>("ollama");
  Router r({{"openai", openai}, {"ollama", ollama}}, rbac, platform::log::Logger::Discard());
  Context ctx;
  // With both healthy the walk runs to its end; below, the failing adapter's message must follow
  // the name it is registered under.
  EXPECT_TRUE(Await(r.HealthCheck(ctx)).ok());
  ollama->health_err = Error("connection refused");
  EXPECT_EQ(Await(r.HealthCheck(ctx)).message(), "provider ollama unhealthy: connection refused");
}

// A router over fake adapters, a fake engine, a fake flag store and a breaker
// with a fake clock (threshold 5, open 60 s, as the service builds it).
class DispatchTest : public ::testing::Test {
 protected:
  // Time stands still until a test moves it, so the 60 s of an open circuit pass without sleeping.
  class FakeClock : public circuitbreaker::Clock {
   public:
    std::chrono::steady_clock::time_point Now() const override { return mono; }
    std::chrono::system_clock::time_point WallNow() const override { return wall; }
    std::chrono::steady_clock::time_point mono{100h};
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1767605400)};
  };

  void SetUp() override {
    for (const char* n : {"openai", "anthropic", "ollama"}) {
      // The same object goes into both maps, so what a test sets through fake_ is what the router
      // meets.
      auto a = std::make_shared<FakeAdapter>(n);
      fake_[n] = a;
      adapters_.emplace(n, a);
    }
    breaker_ = circuitbreaker::New(5, 60s, clock_);
    router_ = NewWithEngineAndBreaker(adapters_, engine_, breaker_, rbac_, logs_.logger());
    router_->WithFlagStore(flags_);
    // Admin comes first, which lets these requests use any model and is also the role the engine
    // is shown. Tests about refusals or missing claims bring a context of their own.
    middleware::WithClaims(ctx_, {"u-1", "t-1", "u@example.org", {"admin", "user"}, "legal"});
  }

  // Uses the fixture's context, so a cancellation or expiry set during one call is still there for
  // the next.
  Result<ChatResponse> Send(std::string model) {
    ChatRequest req;
    req.Model = std::move(model);
    req.Messages = {{"user", "bonjour"}};
    return Await(router_->Send(ctx_, req));
  }
  static std::string Message(const Error& e) { return e.message(); }
  // Gives 0 for an error that is not an APIError, so a comparison with a real status fails instead
  // of crashing.
  static int Status(const Error& e) {
    const apierror::APIError* api = apierror::AsAPIError(e);
    return api != nullptr ? api->HTTPStatus : 0;
  }
  void Advance(std::chrono::seconds d) {
    clock_->mono += d;
    clock_->wall += d;
  }

  config::RBACConfig rbac_ = DefaultRBAC();
  fakes::LogCapture logs_;
  // Index it only with the three names from SetUp: operator[] would insert a null pointer for
  // another one, and the test would crash on it.
  std::map<std::string, std::shared_ptr<FakeAdapter>> fake_;
  Adapters adapters_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<fakes::FakeEngine> engine_ = std::make_shared<fakes::FakeEngine>();
  std::shared_ptr<fakes::FakeFlagStore> flags_ = std::make_shared<fakes::FakeFlagStore>();
  std::shared_ptr<circuitbreaker::Breaker> breaker_;
  std::shared_ptr<Router> router_;
  Context ctx_;
};

// The user role and an unlisted model make both entry points refuse. The counters after that prove
// the order: flag store, engine, adapters and breaker have all seen nothing, and no dispatch line
// is logged.
TEST_F(DispatchTest, AccessRefusedBeforeAnyRouting) {
  Context ctx;
  middleware::WithClaims(ctx, {"u-2", "t-1", "", {"user"}, ""});
  ChatRequest req;
  req.Model = "gpt-4o";
  req.Messages = {{"user", "hi"}};
  auto r = Await(router_->Send(ctx, req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Status(r.error()), 403);
  EXPECT_EQ(Message(r.error()), kGpt4oRefusal);
  ResponseRecorder w;
  Error err = Await(router_->Stream(ctx, req, w));
  EXPECT_EQ(Status(err), 403);
  // The refusal comes back as an error only; the router writes nothing to the client itself.
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(fake_["openai"]->send_calls + fake_["openai"]->stream_calls, 0);
  EXPECT_EQ(engine_->calls, 0);
  EXPECT_TRUE(flags_->asked.empty());
  EXPECT_TRUE(router_->ProviderStatuses().empty());
  EXPECT_EQ(logs_.Count("routing request"), 0u);
}

TEST_F(DispatchTest, StaticChoiceStampsProviderAndLogsDispatch) {
  auto r = Send("claude-3-haiku");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Provider, "anthropic");
  EXPECT_EQ(r->ID, "resp-anthropic");
  auto lines = logs_.With("routing request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(FieldOf(lines[0], "level"), "info");
  EXPECT_EQ(FieldOf(lines[0], "op"), "send");
  EXPECT_EQ(FieldOf(lines[0], "model"), "claude-3-haiku");
  EXPECT_EQ(FieldOf(lines[0], "provider"), "anthropic");
  EXPECT_EQ(FieldOf(lines[0], "user_id"), "u-1");
  EXPECT_EQ(FieldOf(lines[0], "tenant_id"), "t-1");
  auto statuses = router_->ProviderStatuses();
  // The breaker reports only providers it has been asked about, so the two untried ones are not
  // listed.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].Provider, "anthropic");

  // Without claims: no caller fields, and the flag is asked for tenant "".
  Context anon;
  ChatRequest req;
  // This model is on the user list, which is what lets a request without claims through the access
  // check.
  req.Model = "gpt-4o-mini";
  req.Messages = {{"user", "hi"}};
  ASSERT_TRUE(Await(router_->Send(anon, req)).ok());
  lines = logs_.With("routing request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(FieldOf(lines[1], "user_id"), "<absent>");
  EXPECT_EQ(FieldOf(lines[1], "tenant_id"), "<absent>");
  // One question per request, each recorded as a pair of tenant and flag name.
  ASSERT_EQ(flags_->asked.size(), 2u);
  EXPECT_EQ(flags_->asked[0], std::make_pair(std::string("t-1"), std::string("routing_enabled")));
  EXPECT_EQ(flags_->asked[1], std::make_pair(std::string(""), std::string("routing_enabled")));
}

// Checks what the engine is told, not what it decides. The three messages give 100 + 100 + 0 = 200
// tokens, and of the two roles only the first is passed on.
TEST_F(DispatchTest, RoutingContextCarriesCallerFacts) {
  routing::WithSensitivity(ctx_, routing::Sensitivity::kHigh);
  ChatRequest req;
  req.Model = "gpt-4o";
  req.Messages = {
      {"system", std::string(400, 'a')}, {"user", std::string(401, 'b')}, {"user", "abc"}};
  ASSERT_TRUE(Await(router_->Send(ctx_, req)).ok());
  ASSERT_EQ(engine_->calls, 1);
  const routing::RoutingContext& rc = engine_->last;
  EXPECT_EQ(rc.TenantID, "t-1");
  EXPECT_EQ(rc.UserRole, "admin");
  EXPECT_EQ(rc.Department, "legal");
  EXPECT_EQ(rc.Sensitivity, routing::Sensitivity::kHigh);
  EXPECT_EQ(rc.Model, "gpt-4o");
  EXPECT_EQ(rc.UseCase, "");
  EXPECT_EQ(rc.TokenEstimate, 200);
}

// The routing_enabled switch: off skips the engine; a failing store or no
// store leaves policy routing on.
TEST_F(DispatchTest, RoutingSwitch) {
  // The engine would choose ollama and the static rule for "gpt-4o" openai, so the provider in the
  // answer shows which path ran. In the third row the store is set to off but fails, and the
  // failure has to win.
  engine_->Match("ollama");
  struct Case {
    bool has_store;
    bool enabled;
    bool fails;
    int want_engine_calls;
    std::string want_provider;
  } cases[] = {
      {true, false, false, 0, "openai"},
      {true, true, false, 1, "ollama"},
      {true, false, true, 1, "ollama"},
      {false, false, false, 1, "ollama"},
  };
  for (const auto& c : cases) {
    engine_->calls = 0;
    flags_->enabled = c.enabled;
    flags_->err = c.fails ? Error("feature_flags is_enabled: connection lost") : Error();
    // Each row builds its own router, because the flag store is set at start-up only and the last
    // row needs a router that never had one.
    auto r = NewWithEngineAndBreaker(adapters_, engine_, breaker_, rbac_, logs_.logger());
    if (c.has_store) {
      r->WithFlagStore(flags_);
    }
    ChatRequest req;
    req.Model = "gpt-4o";
    req.Messages = {{"user", "x"}};
    auto got = Await(r->Send(ctx_, req));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(engine_->calls, c.want_engine_calls);
    EXPECT_EQ(got->Provider, c.want_provider);
  }
}

// Each row ends in a successful answer; they differ in who gives it and whether a warning is due.
// Azure and mistral are not registered in this fixture. As a primary, azure is dropped without a
// warning while a fallback remains; the warning appears only when the whole policy chain comes out
// empty and the static rule takes over.
TEST_F(DispatchTest, EngineOutcomes) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeEngine&)> setup;
    std::string want_provider;
    size_t want_warnings;
  } cases[] = {
      {"no match", [](fakes::FakeEngine& e) { e.result = std::optional<routing::Action>(); },
       "openai", 0},
      {"engine error", [](fakes::FakeEngine& e) { e.result = Error("routing_rules list: boom"); },
       "openai", 0},
      {"unregistered primary", [](fakes::FakeEngine& e) { e.Match("azure", {"anthropic"}); },
       "anthropic", 0},
      {"nothing registered", [](fakes::FakeEngine& e) { e.Match("azure", {"mistral"}); }, "openai",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log grows over all rows, so the warnings are counted as a difference.
    size_t before =
        logs_.Count("routing engine matched but providers not configured, using static rules");
    c.setup(*engine_);
    auto r = Send("gpt-4o");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Provider, c.want_provider);
    auto warns =
        logs_.With("routing engine matched but providers not configured, using static rules");
    ASSERT_EQ(warns.size() - before, c.want_warnings);
    if (c.want_warnings > 0) {
      EXPECT_EQ(FieldOf(warns.back(), "level"), "warn");
      EXPECT_EQ(FieldOf(warns.back(), "provider"), "azure");
    }
  }
  // Dropping an unregistered name is not a failed attempt, so it must not be logged as one.
  EXPECT_EQ(logs_.Count("provider failed, trying fallback"), 0u);
}

// An Ollama server that is down, with a rule ollama -> [openai].
TEST_F(DispatchTest, FallbackAndBreakerSkipping) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("calling OpenAI: connection refused"));
  // Each request fails on ollama and is answered by openai. The fifth failure reaches the
  // threshold of 5 and opens ollama's circuit, while the client has seen five good answers.
  for (int i = 1; i <= 5; i++) {
    auto r = Send("llama3");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Provider, "openai");
    EXPECT_EQ(logs_.Count("provider failed, trying fallback"), static_cast<size_t>(i));
  }
  auto warn = logs_.With("provider failed, trying fallback").back();
  EXPECT_EQ(FieldOf(warn, "provider"), "ollama");
  EXPECT_EQ(FieldOf(warn, "error"), "calling OpenAI: connection refused");
  // The openai fallback received the model name as the client sent it.
  EXPECT_EQ(fake_["openai"]->models_seen.back(), "llama3");
  EXPECT_EQ(breaker_->Status("ollama").State, "open");

  // Three steps of 19 s make 57 s, short of the 60 s for which the circuit stays open. Each of
  // these requests goes straight to openai, so ollama's counter stays at 5.
  for (int i = 0; i < 3; i++) {
    clock_->mono += 19s;
    auto r = Send("llama3");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Provider, "openai");
  }
  EXPECT_EQ(fake_["ollama"]->send_calls, 5);
  auto skips = logs_.With("circuit breaker open, skipping provider");
  ASSERT_EQ(skips.size(), 3u);
  EXPECT_EQ(FieldOf(skips[0], "provider"), "ollama");
  // Skipped providers get no "routing request" line: 5 x 2 + 3 x 1.
  EXPECT_EQ(logs_.Count("routing request"), 13u);

  // 57 s so far; at 60 s one request probes ollama again, which now answers.
  clock_->mono += 3s;
  // Removes the scripted failure, so the fake gives its normal answer again.
  fake_["ollama"]->on_send = nullptr;
  auto r = Send("llama3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Provider, "ollama");
  EXPECT_EQ(fake_["ollama"]->send_calls, 6);
  EXPECT_EQ(breaker_->Status("ollama").State, "closed");
}

// A client that goes away is not the provider's failure: however many do,
// the circuit stays closed, and no fallback is tried for an absent client.
TEST_F(DispatchTest, ClientCancellationIsNotAProviderFailure) {
  engine_->Match("ollama", {"openai"});
  // Plays an adapter whose call is cut short: the context is cancelled while the request is with
  // the provider, and an error follows.
  fake_["ollama"]->on_send = [this](const ChatRequest&) -> Result<ChatResponse> {
    ctx_.Cancel();
    return apierror::NewTimeoutError("upstream request timed out").ToError();
  };
  // Six is one more than the threshold, so failures charged to ollama would have opened the
  // circuit. The context stays cancelled after the first pass, but the router looks at that only
  // after a failed attempt, so each request still gets as far as ollama.
  for (int i = 0; i < 6; i++) {
    auto r = Send("llama3");
    ASSERT_FALSE(r.ok());
    // The adapter's own error comes back unchanged; the router does not put another in its place.
    EXPECT_EQ(Status(r.error()), 504);
  }
  EXPECT_EQ(breaker_->Status("ollama").State, "closed");
  EXPECT_EQ(breaker_->Status("ollama").Failures, 0);
  EXPECT_EQ(fake_["openai"]->send_calls, 0);
  EXPECT_EQ(logs_.Count("provider failed, trying fallback"), 0u);
}

// A provider that keeps the request, silent, until the server's time for it
// runs out has failed, as a time-out of its own would have: five such
// requests open its circuit. No fallback is tried: no time is left.
TEST_F(DispatchTest, ServerTimeOutWhileTheProviderIsSilentIsItsFailure) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->on_send = [this](const ChatRequest&) -> Result<ChatResponse> {
    // Unlike Cancel, this marks the time as run out. Nothing has been sent, so clientLeft answers
    // false and the attempt is counted as a failure.
    ctx_.Expire();
    return apierror::NewTimeoutError("upstream request timed out").ToError();
  };
  for (int i = 0; i < 5; i++) {
    auto r = Send("llama3");
    ASSERT_FALSE(r.ok());
  }
  EXPECT_EQ(breaker_->Status("ollama").State, "open");
  EXPECT_EQ(fake_["openai"]->send_calls, 0);
  // The warning is logged before the walk notices that no time is left, so it appears once per
  // request although openai is not tried.
  EXPECT_EQ(logs_.Count("provider failed, trying fallback"), 5u);
}

// Once a stream has begun, running out of time is not the provider's fault.
TEST_F(DispatchTest, ServerTimeOutAfterAStreamBeganIsNotTheProviders) {
  engine_->Match("ollama", {"openai"});
  // The event goes out before the expiry, which marks the writer as touched. The same expired
  // context that counted as a failure in the test above now leads to a release.
  fake_["ollama"]->events = {"data: {\"part\":1}"};
  fake_["ollama"]->after_events = [this](Context&) -> Task<Error> {
    ctx_.Expire();
    co_return Error("reading SSE body: context deadline exceeded");
  };
  ChatRequest req;
  req.Model = "llama3";
  req.Messages = {{"user", "x"}};
  ResponseRecorder w;
  Error err = Await(router_->Stream(ctx_, req, w));
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(breaker_->Status("ollama").Failures, 0);
  // Starting openai here would join a second stream to the event the client already has.
  EXPECT_EQ(fake_["openai"]->stream_calls, 0);
}

// A probe whose client went away frees the probe slot for the next request.
TEST(BreakerReleaseTest, AbandonedProbeFreesTheSlot) {
  struct Clock : circuitbreaker::Clock {
    std::chrono::steady_clock::time_point Now() const override { return mono; }
    std::chrono::system_clock::time_point WallNow() const override { return {}; }
    std::chrono::steady_clock::time_point mono{100h};
  };
  auto clock = std::make_shared<Clock>();
  // With a threshold of 1 a single failure opens the circuit, and 60 s later exactly one caller
  // may probe.
  circuitbreaker::Breaker b(1, 60s, clock);
  ASSERT_TRUE(b.Allow("p"));
  b.Failure("p");
  clock->mono += 60s;
  ASSERT_TRUE(b.Allow("p"));   // the probe
  EXPECT_FALSE(b.Allow("p"));  // one at a time
  b.Release("p");
  // Release reports no verdict: the circuit neither closes nor opens again, it only takes the next
  // probe.
  EXPECT_EQ(b.Status("p").State, "half_open");
  EXPECT_TRUE(b.Allow("p"));  // a new probe
  b.Success("p");
  EXPECT_EQ(b.Status("p").State, "closed");
}

// No policy matches, so the chain is openai alone. Five time-outs are passed on as 504 and open
// its circuit; the sixth request is answered with a 502 by the router itself, and the adapter's
// counter stays at 5.
TEST_F(DispatchTest, StaticChoiceWithOpenCircuitFailsAtOnce) {
  fake_["openai"]->FailWith(apierror::NewTimeoutError("OpenAI request timed out"));
  for (int i = 0; i < 5; i++) {
    auto r = Send("gpt-4o");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Status(r.error()), 504);
  }
  auto r = Send("gpt-4o");
  ASSERT_FALSE(r.ok());
  const apierror::APIError* api = apierror::AsAPIError(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->HTTPStatus, 502);
  EXPECT_EQ(api->Type, "api_error");
  EXPECT_EQ(api->Code, "upstream_error");
  EXPECT_EQ(api->Message, "circuit breaker open for provider openai");
  EXPECT_EQ(fake_["openai"]->send_calls, 5);
}

TEST_F(DispatchTest, LastCandidateDecidesTheError) {
  // A duplicate is tried twice; the primary's 400 is retried on the fallback.
  engine_->Match("ollama", {"ollama", "openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("Ollama returned HTTP 500"));
  apierror::APIError limited = apierror::NewRateLimitError("OpenAI rate limit reached");
  fake_["openai"]->FailWith(limited);
  auto r = Send("gpt-4o");
  ASSERT_FALSE(r.ok());
  const apierror::APIError* api = apierror::AsAPIError(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->HTTPStatus, 429);
  EXPECT_EQ(api->RetryAfterSec, 1);
  EXPECT_EQ(fake_["ollama"]->send_calls, 2);
  // The duplicate is charged twice, once for each attempt, and still stays below the threshold of
  // 5.
  EXPECT_EQ(breaker_->Status("ollama").Failures, 2);
  EXPECT_EQ(breaker_->Status("openai").Failures, 1);
  // Also logged after the last position.
  EXPECT_EQ(logs_.Count("provider failed, trying fallback"), 3u);

  // With the fallback answering, the client never sees the primary's 400.
  fake_["openai"]->on_send = nullptr;
  // Ollama fails twice more, which makes four and leaves its circuit closed, so this request walks
  // the full chain again before openai answers.
  r = Send("gpt-4o");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Provider, "openai");
}

// An upstream answer that blames the request is walked past like any
// failure but leaves the breaker as it was; other failures count.
TEST_F(DispatchTest, RequestBlamedAnswersDoNotCountAgainstTheBreaker) {
  struct Case {
    const char* name;
    Error err;
    int64_t want_failures;  // after five requests
    bool want_open;
  };
  auto status = [](int code) {
    // Starts from a 400 and changes only the status, because that is the one field the verdict
    // depends on.
    apierror::APIError e = apierror::NewBadRequestError("Ollama rejected the request");
    e.HTTPStatus = code;
    return e.ToError();
  };
  const Case cases[] = {
      {"400 invalid request", apierror::NewBadRequestError("OpenAI rejected the request"), 0,
       false},
      {"413 too large", status(413), 0, false},
      {"422 unprocessable", status(422), 0, false},
      {"401 key refused", apierror::NewAuthError("upstream rejected the API key"), 5, true},
      {"429 rate limited", apierror::NewRateLimitError("OpenAI rate limit reached"), 5, true},
      {"500", apierror::NewUpstreamError("OpenAI returned HTTP 500"), 5, true},
      {"time-out", apierror::NewTimeoutError("OpenAI request timed out"), 5, true},
      {"plain error", Error("decoding response: unexpected EOF"), 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new breaker for each row, so the failures of one error kind can't add up with those of the
    // row before. The router has to be rebuilt with it, as it keeps the breaker it was given.
    breaker_ = circuitbreaker::New(5, 60s, clock_);
    router_ = NewWithEngineAndBreaker(adapters_, engine_, breaker_, rbac_, logs_.logger());
    engine_->Match("ollama", {"openai"});
    fake_["ollama"]->FailWith(c.err);
    // The fakes outlive the rows, so the counter is set back for the check at the end of each.
    fake_["ollama"]->send_calls = 0;
    for (int i = 0; i < 5; ++i) {
      auto r = Send("llama3");
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->Provider, "openai");  // the fallback answers either way
    }
    EXPECT_EQ(breaker_->Status("ollama").Failures, c.want_failures);
    EXPECT_EQ(breaker_->Status("ollama").State, c.want_open ? "open" : "closed");
    // An open circuit is skipped; a closed one is still tried.
    ASSERT_TRUE(Send("llama3").ok());
    // Five attempts come from the loop. The extra request adds a sixth only if the circuit is
    // still closed.
    EXPECT_EQ(fake_["ollama"]->send_calls, c.want_open ? 5 : 6);
  }
}

// A request-blamed answer to the half-open probe frees the probe slot: the
// next request probes again, and its success closes the circuit.
TEST_F(DispatchTest, RequestBlamedProbeFreesTheSlot) {
  // The 503 counts as a failure and opens the circuit after five requests, which is needed to get
  // a probe at all.
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("Ollama returned HTTP 503"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Send("llama3").ok());
  }
  ASSERT_EQ(breaker_->Status("ollama").State, "open");
  // One second past the 60 s, so the next request is admitted as the probe.
  Advance(61s);
  fake_["ollama"]->FailWith(apierror::NewBadRequestError("Ollama rejected the request"));
  // The request still succeeds, because openai answers after the probe's 400. For ollama that 400
  // is no verdict: the circuit must be half open, neither open again nor closed.
  ASSERT_TRUE(Send("llama3").ok());
  EXPECT_EQ(breaker_->Status("ollama").State, "half_open");
  fake_["ollama"]->on_send = nullptr;
  auto r = Send("llama3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Provider, "ollama");
  EXPECT_EQ(breaker_->Status("ollama").State, "closed");
}

// The same chain is driven through two failures that differ only in whether the client has
// received something.
TEST_F(DispatchTest, StreamFallsBackOnlyBeforeAnyByte) {
  engine_->Match("ollama", {"openai"});
  ChatRequest req;
  req.Model = "llama3";
  req.Messages = {{"user", "x"}};

  // Refused before its stream began: the fallback writes the whole answer.
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("opening stream to OpenAI: refused"));
  {
    ResponseRecorder w;
    Error err = Await(router_->Stream(ctx_, req, w));
    ASSERT_TRUE(err.ok()) << err.message();
    // The body is openai's stream from start to end, with nothing from ollama before it.
    EXPECT_EQ(w.body(), "data: {\"from\":\"openai\"}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(logs_.Count("provider failed, trying fallback"), 1u);
    auto lines = logs_.With("routing request");
    // Each attempt has its own dispatch line, here one for ollama and one for openai.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(FieldOf(lines[1], "op"), "stream");
  }

  // Failed after its first event: the answer ends there, no second stream.
  fake_["ollama"]->events = {"data: {\"part\":1}"};
  fake_["ollama"]->stream_err = Error("reading SSE body: connection reset");
  {
    ResponseRecorder w;
    Error err = Await(router_->Stream(ctx_, req, w));
    EXPECT_EQ(err.message(), "reading SSE body: connection reset");
    EXPECT_EQ(w.body(), "data: {\"part\":1}\n\n");
    // This one call is from the first half; the broken stream must not have caused another.
    EXPECT_EQ(fake_["openai"]->stream_calls, 1);
    auto lines = logs_.With("provider failed mid-stream, not falling back");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(FieldOf(lines[0], "level"), "warn");
    EXPECT_EQ(FieldOf(lines[0], "provider"), "ollama");
    EXPECT_EQ(FieldOf(lines[0], "error"), "reading SSE body: connection reset");
    // Still the single warning from the first half, as a mid-stream failure is logged under a
    // different message.
    EXPECT_EQ(logs_.Count("provider failed, trying fallback"), 1u);
    // One failure from each half. A stream that breaks while the client is still there counts
    // against the provider, unlike one that ends because the time ran out.
    EXPECT_EQ(breaker_->Status("ollama").Failures, 2);
  }
}

TEST_F(DispatchTest, StreamEveryProviderFailing) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("opening stream to OpenAI: refused"));
  fake_["openai"]->FailWith(apierror::NewRateLimitError("OpenAI rate limit reached"));
  ChatRequest req;
  req.Model = "llama3";
  req.Messages = {{"user", "x"}};
  ResponseRecorder w;
  // Both providers fail before writing, so the walk reaches its end and returns the last error.
  // Body and status stay empty, which leaves the caller free to send a proper error answer.
  Error err = Await(router_->Stream(ctx_, req, w));
  EXPECT_EQ(Status(err), 429);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.status(), 0);
}

// The live engine behind the router: the tenant's seeded "hr" template over
// a rule cache. A department "rh" request whose prompt scored high goes to
// ollama, and to openai when ollama fails; without a level it is not matched.
class SeededStore : public routing::RuleStore {
 public:
  std::vector<routing::RoutingRule> rules;
  // Returns the same rules for whichever tenant is asked for, so the test has to seed them for the
  // tenant in its claims.
  Task<Result<std::vector<routing::RoutingRule>>> ListActive(Context&, std::string) override {
    co_return rules;
  }
  // This and the methods below fail on purpose: a test that came to depend on them would notice.
  Task<Result<routing::RoutingRule>> Create(Context&, routing::RoutingRule) override {
    co_return Error("unused");
  }
  Task<Error> Delete(Context&, std::string, std::string) override { co_return Error("unused"); }
  Task<Result<routing::RoutingRule>> Get(Context&, std::string, std::string) override {
    co_return Error("unused");
  }
  Task<Result<routing::RoutingRule>> Update(Context&, routing::RoutingRule) override {
    co_return Error("unused");
  }
};

TEST(LiveEngineTest, HRTemplateBySensitivity) {
  config::RBACConfig rbac = DefaultRBAC();
  auto store = std::make_shared<SeededStore>();
  // The template is a function of the tenant, so this builds the "hr" rule for "t-1", the tenant
  // of the claims used below.
  store->rules = {routing::FindTemplate("hr")("t-1")};
  auto cache = std::make_shared<routing::RuleCache>(store, 30s, platform::log::Logger::Discard());
  auto engine = routing::New(cache, platform::log::Logger::Discard());
  auto openai = std::make_shared<FakeAdapter>("openai");
  auto ollama = std::make_shared<FakeAdapter>("ollama");
  auto r = NewWithEngine({{"openai", openai}, {"ollama", ollama}}, engine, rbac,
                         platform::log::Logger::Discard());
  struct Case {
    const char* name;
    const char* dept;
    std::optional<routing::Sensitivity> level;
    bool ollama_down;
    const char* want;
  };
  // "openai" can come about in two ways. In the second row it is the rule's fallback after ollama
  // fails; in the others it is the static choice for "gpt-4o-mini", because the rule did not
  // match. Medium is enough to match, low is not. The department must be "rh": "hr" is the
  // template's name and does not match.
  const Case cases[] = {
      {"rh, high", "rh", routing::Sensitivity::kHigh, false, "ollama"},
      {"rh, high, ollama down", "rh", routing::Sensitivity::kHigh, true, "openai"},
      {"rh, medium", "rh", routing::Sensitivity::kMedium, false, "ollama"},
      {"rh, low", "rh", routing::Sensitivity::kLow, false, "openai"},
      {"rh, no personal data", "rh", std::nullopt, false, "openai"},
      {"hr, high", "hr", routing::Sensitivity::kHigh, false, "openai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ollama_down) {
      ollama->FailWith(apierror::NewUpstreamError("Ollama returned HTTP 500"));
    } else {
      // The adapters are shared by all rows, so the failure set in one has to be taken back in the
      // next. There is no breaker here, so nothing else remains of it.
      ollama->on_send = nullptr;
    }
    Context ctx;
    middleware::WithClaims(ctx, {"u-1", "t-1", "", {"admin"}, c.dept});
    // The null row leaves the context without a level, which the router turns into kNone.
    if (c.level) {
      routing::WithSensitivity(ctx, *c.level);
    }
    ChatRequest req;
    req.Model = "gpt-4o-mini";
    req.Messages = {{"user", "Bonjour"}};
    auto resp = Await(r->Send(ctx, req));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Provider, c.want);
  }
}

TEST(RouterTest, NoBreakerNoStatuses) {
  config::RBACConfig rbac = DefaultRBAC();
  auto r = New(Registry({"openai"}), rbac, platform::log::Logger::Discard());
  EXPECT_TRUE(r->ProviderStatuses().empty());
  // A null engine is accepted too, and the router then works from the static rules alone.
  auto e = NewWithEngine(Registry({"openai"}), nullptr, rbac, platform::log::Logger::Discard());
  EXPECT_TRUE(e->ProviderStatuses().empty());
}

}  // namespace
}  // namespace ostrane::router
