// Fuzzes route matching, path parameters and percent-decoding. Input: one
// byte choosing the method, then the path; a "?" starts the query. The
// route table is shaped like the gateway's (static segments, parameters,
// nested mounts, a mount with a parameter in its prefix).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/percent.h"
#include "platform/http/router.h"
#include "platform/http/testing.h"

namespace {

using namespace ostrane::platform::http;

Task<void> Ok(Request& req, ResponseWriter& w) {
  for (const auto& [name, value] : req.path_params) {
    w.Write(name);
    w.Write(value);
  }
  co_return;
}

const Handler& Routes() {
  static Router root;
  static const Handler h = [] {
    root.Get("/", Ok);
    root.Get("/healthz", Ok);
    root.Get("/docs/openapi.yaml", Ok);
    auto admin = std::make_unique<Router>();
    admin->Get("/policies", Ok);
    admin->Get("/policies/{id}", Ok);
    admin->Put("/policies/{id}", Ok);
    admin->Post("/policies/seed/{template}", Ok);
    admin->Get("/t/{tenant}/u/{user}", Ok);
    auto v1 = std::make_unique<Router>();
    v1->Post("/chat/completions", Ok);
    v1->Get("/", Ok);
    v1->Mount("/admin", std::move(admin));
    root.Mount("/v1", std::move(v1));
    auto tenant = std::make_unique<Router>();
    tenant->Get("/users/{user}", Ok);
    root.Mount("/t/{tenant}/", std::move(tenant));
    return root.Build();
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "get"};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  Request req;
  req.method = kMethods[data[0] % (sizeof(kMethods) / sizeof(kMethods[0]))];
  size_t q = rest.find('?');
  req.path.assign(rest.substr(0, q));
  if (q != std::string_view::npos) {
    req.query.assign(rest.substr(q + 1));
  }
  ResponseRecorder w;
  Serve(Routes(), req, w);
  // An answered request matched a route, and the route names a pattern.
  if (w.code() == 200 && !req.route.starts_with("/")) {
    std::fprintf(stderr, "answered without a route pattern\n");
    std::abort();
  }
  (void)req.QueryValue("x");
  std::string decoded;
  (void)PercentDecode(req.path, false, &decoded);
  (void)PercentDecode(req.query, true, &decoded);
  return 0;
}
