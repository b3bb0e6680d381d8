#pragma once
// Method router with single-segment path parameters, mounted sub-routers and
// middleware chains, in the manner of chi:
//   - Use() adds middleware around everything this router dispatches,
//     including its 404 and 405 answers.
//   - Handle(method, "/v1/admin/policies/{id}", h) registers one route.
//   - Mount("/v1", sub) sends "/v1" and everything below it to `sub`,
//     which matches the rest of the path (its patterns start with "/").
// A matched request carries its route's full pattern in Request::route
// ("/v1/admin/policies/{id}"), so a mounted router must be built by the
// parent it is mounted on, not before.
// Unknown path: 404 text/plain "404 page not found". Known path, other
// method: 405 with an empty body and one Allow header per allowed method.
//
// Thread-safety: build on one thread, then Build() once; the built Handler
// is read-only and may be called from any number of tasks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace ostrane::platform::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware mw);
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  void Mount(std::string_view prefix, std::unique_ptr<Router> sub);

  // Compiles routes, mounts and middleware into one handler. The router must
  // outlive the returned handler.
  Handler Build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::http
