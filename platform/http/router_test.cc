/*
 * Exercises the router through built handlers, with requests served into a recorder instead of a
 * network connection. Stub handlers write their name and path parameters into the body, and stub
 * middleware leaves a tag in a header, so one response shows which route matched and which routers
 * it crossed. The fixture builds a three-level table of nested mounts for the table-driven tests;
 * the remaining tests build small routers of their own for middleware order, rejected patterns and
 * unusual mount points.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/testing.h"

namespace ostrane::platform::http {
namespace {

// A handler that answers "<name>" followed by " key=value" per path parameter.
Handler Named(std::string name) {
  // The outer lambda is not a coroutine, so it reads the captured name before returning. The
  // coroutine it returns captures nothing and therefore does not depend on its temporary closure.
  return [name = std::move(name)](Request& req, ResponseWriter& w) -> Task<void> {
    std::string body = name;
    for (const auto& [k, v] : req.path_params) {
      body.append(" ").append(k).append("=").append(v);
    }
    w.Write(body);
    return []() -> Task<void> { co_return; }();
  };
}

// Middleware that appends its tag to the X-Trace response header.
Middleware Tag(std::string tag) {
  return [tag = std::move(tag)](Handler next) -> Handler {
    return [tag, next = std::move(next)](Request& req, ResponseWriter& w) -> Task<void> {
      // Added before calling next, so the header values list the middleware from the outside in.
      w.header().Add("X-Trace", tag);
      return next(req, w);
    };
  };
}

// Holds owned copies, so a test can inspect it after the request and the recorder are gone.
struct Outcome {
  int status;
  std::string body;
  std::vector<std::string> allow;
  std::vector<std::string> trace;
  std::string content_type;
  std::string nosniff;
  std::string route;
};

Outcome Call(const Handler& h, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  ResponseRecorder w;
  Serve(h, req, w);
  // The header lookups return views, which are turned into strings before the recorder goes out of
  // scope.
  auto strings = [](std::vector<std::string_view> v) {
    return std::vector<std::string>(v.begin(), v.end());
  };
  return Outcome{w.code(),
                 w.body(),
                 strings(w.header().Values("Allow")),
                 strings(w.header().Values("X-Trace")),
                 std::string(w.header().Get("Content-Type")),
                 std::string(w.header().Get("X-Content-Type-Options")),
                 std::string(req.route)};
}

// Shaped like the gateway's table: root pages, a /v1 group with its own
// middleware, an admin group mounted inside it.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    root_.Use(Tag("global"));
    root_.Get("/", Named("landing"));
    root_.Get("/healthz", Named("health"));
    root_.Get("/docs", Named("docs"));
    root_.Get("/docs/openapi.yaml", Named("openapi"));
    root_.Post("/playground/analyze", Named("analyze"));

    auto v1 = std::make_unique<Router>();
    v1->Use(Tag("v1"));
    v1->Post("/chat/completions", Named("chat"));
    // "/" inside a mounted router answers the bare prefix, so this route serves both "/v1" and
    // "/v1/".
    v1->Get("/", Named("v1-root"));

    auto admin = std::make_unique<Router>();
    admin->Use(Tag("admin"));
    admin->Get("/policies", Named("policies-list"));
    admin->Post("/policies", Named("policies-create"));
    admin->Get("/policies/{id}", Named("policy-get"));
    admin->Put("/policies/{id}", Named("policy-put"));
    admin->Delete("/policies/{id}", Named("policy-delete"));
    // Puts a static "seed" node beside "{id}". The node has no endpoint of its own, so GET
    // "/policies/seed" must fall back to the parameter, with id=seed.
    admin->Post("/policies/seed/{template}", Named("policy-seed"));
    admin->Get("/compliance/gdpr/access/{user_id}", Named("gdpr-access"));
    admin->Get("/a/b/c", Named("abc"));
    // Overlaps with "/a/b/c" to force backtracking: "/a/b/d" enters the static "b", finds no "d"
    // there, then returns and matches with x=b.
    admin->Get("/a/{x}/d", Named("axd"));
    admin->Get("/t/{tenant}/u/{user}", Named("two-params"));
    v1->Mount("/admin", std::move(admin));

    root_.Mount("/v1", std::move(v1));
    // Building the root also builds v1 and admin, each after its prefix is set, so only the
    // outermost router is built by hand.
    handler_ = root_.Build();
  }

  // Declared before handler_, which points into it, so that it is destroyed after it.
  Router root_;
  Handler handler_;
};

struct RouteCase {
  const char* method;
  const char* path;
  int status;
  std::string body;
  std::vector<std::string> trace;
  // Defaults to empty, so rows without it also assert that no Allow header is sent.
  std::vector<std::string> allow = {};
};

TEST_F(RouterTest, Dispatch) {
  using T = std::vector<std::string>;
  // Expected traces by depth: the root alone, inside v1, and inside admin. They prove which router
  // answered, even for a 404 or 405.
  const T g = {"global"};
  const T gv = {"global", "v1"};
  const T gva = {"global", "v1", "admin"};
  // Allow methods are expected in registration order. "/healthz/" and "/v1/admin/policies/" are
  // 404 because a trailing slash adds an empty segment, which neither a differently named static
  // node nor a parameter accepts. "/v10" stays in the root router because mounts match whole
  // segments.
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "landing", g},
      {"GET", "/healthz", 200, "health", g},
      {"GET", "/docs/openapi.yaml", 200, "openapi", g},
      {"POST", "/playground/analyze", 200, "analyze", g},
      {"POST", "/v1/chat/completions", 200, "chat", gv},
      {"GET", "/v1", 200, "v1-root", gv},
      {"GET", "/v1/", 200, "v1-root", gv},
      {"GET", "/v1/admin/policies", 200, "policies-list", gva},
      {"POST", "/v1/admin/policies", 200, "policies-create", gva},
      {"GET", "/v1/admin/policies/42", 200, "policy-get id=42", gva},
      {"DELETE", "/v1/admin/policies/42", 200, "policy-delete id=42", gva},
      // A static segment wins, but a parameter takes over when the static
      // branch leads nowhere.
      {"POST", "/v1/admin/policies/seed/strict", 200, "policy-seed template=strict", gva},
      {"GET", "/v1/admin/policies/seed", 200, "policy-get id=seed", gva},
      {"GET", "/v1/admin/a/b/c", 200, "abc", gva},
      {"GET", "/v1/admin/a/b/d", 200, "axd x=b", gva},
      {"GET", "/v1/admin/t/acme/u/bob", 200, "two-params tenant=acme user=bob", gva},
      {"GET", "/v1/admin/compliance/gdpr/access/a%40b.fr", 200, "gdpr-access user_id=a@b.fr", gva},
      // Unknown paths: 404 from the router that owns the prefix, inside its
      // middleware.
      {"GET", "/nope", 404, "404 page not found\n", g},
      {"GET", "/healthz/", 404, "404 page not found\n", g},
      {"GET", "/v1/unknown", 404, "404 page not found\n", gv},
      {"GET", "/v1/admin/policies/1/2", 404, "404 page not found\n", gva},
      {"GET", "/v1/admin/policies/", 404, "404 page not found\n", gva},
      {"GET", "/v10", 404, "404 page not found\n", g},
      {"GET", "*", 404, "404 page not found\n", g},
      // Known path, other method.
      {"DELETE", "/healthz", 405, "", g, {"GET"}},
      {"GET", "/v1/chat/completions", 405, "", gv, {"POST"}},
      {"PATCH", "/v1/admin/policies/7", 405, "", gva, {"GET", "PUT", "DELETE"}},
      {"DELETE", "/v1/admin/policies", 405, "", gva, {"GET", "POST"}},
      // Methods are case-sensitive.
      {"get", "/healthz", 405, "", g, {"GET"}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Outcome o = Call(handler_, c.method, c.path);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.trace, c.trace);
    EXPECT_EQ(o.allow, c.allow);
    // These headers are set by the router's own 404 answer, not by a handler.
    if (c.status == 404) {
      EXPECT_EQ(o.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(o.nosniff, "nosniff");
    }
  }
}

// The matched pattern, whole across mounts, is what bounded labels (metrics)
// are made of; unmatched requests carry none.
TEST_F(RouterTest, MatchedRoutePatternIncludesMountPrefixes) {
  // The last column is the registered pattern, not the path. "/v1/" reports "/v1" because the "/"
  // route of a mounted router takes the bare prefix as its pattern. The PATCH row is empty
  // although its path is known, since a route matches only together with its method.
  const struct {
    const char* method;
    const char* path;
    const char* route;
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/healthz", "/healthz"},
      {"POST", "/v1/chat/completions", "/v1/chat/completions"},
      {"GET", "/v1", "/v1"},
      {"GET", "/v1/", "/v1"},
      {"GET", "/v1/admin/policies", "/v1/admin/policies"},
      {"GET", "/v1/admin/policies/42", "/v1/admin/policies/{id}"},
      {"GET", "/v1/admin/policies/seed", "/v1/admin/policies/{id}"},
      {"POST", "/v1/admin/policies/seed/strict", "/v1/admin/policies/seed/{template}"},
      {"GET", "/v1/admin/t/acme/u/bob", "/v1/admin/t/{tenant}/u/{user}"},
      {"GET", "/nope", ""},
      {"GET", "/v1/admin/policies/1/2", ""},
      {"PATCH", "/v1/admin/policies/7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(Call(handler_, c.method, c.path).route, c.route);
  }
}

TEST(RouterRouteTest, KnownBeforeTheMountedRoutersMiddlewareAnswers) {
  std::string seen;
  auto v1 = std::make_unique<Router>();
  // Discards the next handler and answers 401 itself, so the inner router never dispatches. A
  // route seen here can only have been set by the parent before it entered the mount.
  v1->Use([&seen](Handler) -> Handler {
    // A coroutine lambda reads its captures from the closure, not from its own frame. The closure
    // is kept by the built router, which outlives both calls.
    return [&seen](Request& req, ResponseWriter& w) -> Task<void> {
      seen = std::string(req.route);
      w.WriteHeader(401);
      co_return;
    };
  });
  v1->Get("/items/{id}", Named("item"));
  Router root;
  root.Mount("/v1", std::move(v1));
  Handler h = root.Build();
  EXPECT_EQ(Call(h, "GET", "/v1/items/7").route, "/v1/items/{id}");
  EXPECT_EQ(seen, "/v1/items/{id}");
  // The mount accepts any path below "/v1", so the middleware still runs, but with no route to
  // report. The empty value also shows that seen was overwritten by the second call.
  EXPECT_EQ(Call(h, "GET", "/v1/other").route, "");
  EXPECT_EQ(seen, "");
}

TEST_F(RouterTest, MountKeepsTheFullPathAndQuery) {
  Request req;
  req.method = "GET";
  req.path = "/v1/admin/policies/9";
  req.query = "x=1";
  ResponseRecorder w;
  Serve(handler_, req, w);
  // Mounted routers advance route_offset instead of shortening the path, so handlers and outer
  // middleware still see all of it.
  EXPECT_EQ(req.path, "/v1/admin/policies/9");
  EXPECT_EQ(req.Param("id"), "9");
  EXPECT_EQ(req.Param("missing"), "");
}

TEST(RouterMiddlewareTest, FirstUseIsOutermostAndSeesTheAnswer) {
  std::vector<std::string> order;
  auto mw = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      return [&order, name, next](Request& req, ResponseWriter& w) -> Task<void> {
        order.push_back(name + ">");
        // Awaiting the inner handler lets the code after it run once the answer exists, so the
        // status recorded on the way out is the final one.
        co_await next(req, w);
        order.push_back("<" + name + " " + std::to_string(w.status()));
      };
    };
  };
  Router r;
  r.Use(mw("a"));
  r.Use(mw("b"));
  r.Get("/x", [&order](Request&, ResponseWriter& w) -> Task<void> {
    order.push_back("handler");
    w.WriteHeader(202);
    co_return;
  });
  Handler h = r.Build();
  Call(h, "GET", "/x");
  // The entries nest: a is entered first and left last, and both see the 202 set by the handler.
  EXPECT_EQ(order, (std::vector<std::string>{"a>", "b>", "handler", "<b 202", "<a 202"}));
  order.clear();
  Call(h, "GET", "/unknown");
  // Middleware wraps the dispatcher rather than single routes, so it also runs for an unknown
  // path; only the "handler" entry is absent.
  EXPECT_EQ(order, (std::vector<std::string>{"a>", "b>", "<b 404", "<a 404"}));
}

TEST(RouterBuildTest, RejectsPatternsItCannotServe) {
  // Each pattern breaks one rule: no leading slash, an unclosed brace, a parameter that is only
  // part of a segment, an empty name, a regular expression, a repeated name and a wildcard.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"GET", "no-slash"},       {"GET", "/a/{id"},         {"GET", "/a/x{id}"}, {"GET", "/a/{}"},
      {"GET", "/a/{id:[0-9]+}"}, {"GET", "/a/{id}/b/{id}"}, {"GET", "/files/*"},
  };
  for (const auto& [method, pattern] : bad) {
    SCOPED_TRACE(pattern);
    // A fresh router for each pattern, so that one rejection cannot stand in for another. Handle
    // accepts them all; the exception comes from Build.
    Router r;
    r.Handle(method, pattern, Named("x"));
    EXPECT_THROW(r.Build(), std::invalid_argument);
  }
  Router dup;
  dup.Get("/a", Named("1"));
  dup.Get("/a", Named("2"));
  EXPECT_THROW(dup.Build(), std::invalid_argument);

  Router clash;
  clash.Get("/v1", Named("1"));
  // Routes enter the tree before mounts, so the "/v1" node already has an endpoint when the mount
  // reaches it.
  clash.Mount("/v1", std::make_unique<Router>());
  EXPECT_THROW(clash.Build(), std::invalid_argument);
}

TEST(RouterBuildTest, MountAtRootAndParamsInPrefix) {
  auto tenant = std::make_unique<Router>();
  tenant->Get("/users/{user}", Named("user"));
  auto all = std::make_unique<Router>();
  all->Get("/ping", Named("ping"));
  Router r;
  // The trailing slash is stripped, so this mounts on the "{tenant}" node. Its value is added
  // before the inner router adds user, hence the order in the expected body.
  r.Mount("/t/{tenant}/", std::move(tenant));
  // A mount at "/" sits on the root node and consumes nothing, so the inner router sees the whole
  // path and its patterns gain no prefix.
  r.Mount("/", std::move(all));
  r.Get("/own", Named("own"));
  Handler h = r.Build();
  EXPECT_EQ(Call(h, "GET", "/t/acme/users/bob").body, "user tenant=acme user=bob");
  EXPECT_EQ(Call(h, "GET", "/ping").body, "ping");
  // The router's own route wins over the root mount, though it was added later, because Find tries
  // a node's mount last.
  EXPECT_EQ(Call(h, "GET", "/own").body, "own");
  // The tenant mount accepts any remainder, so the 404 comes from that router and the search never
  // returns to the root mount.
  EXPECT_EQ(Call(h, "GET", "/t/acme/nothing").status, 404);
  EXPECT_EQ(Call(h, "GET", "/t/acme/users/bob").route, "/t/{tenant}/users/{user}");
  EXPECT_EQ(Call(h, "GET", "/ping").route, "/ping");
}

}  // namespace
}  // namespace ostrane::platform::http
