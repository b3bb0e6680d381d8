/*
 * Dispatches requests to handlers through a tree keyed by path segment, with one optional
 * parameter child per node and room for a mounted router. Registration only queues routes and
 * mounts; Build compiles them into the tree, routes first, and wraps the dispatcher in the
 * middleware. At request time Find walks the tree, and the request goes to an endpoint, to a
 * mounted router, or to a 405 or 404 answer. Nested routers share the request: route_offset says
 * how much of the path outer routers have consumed, and path_params grows from one level to the
 * next.
 */
#include "platform/http/router.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <utility>

#include "platform/http/percent.h"

namespace ostrane::platform::http {

namespace {

// Path parameters one route (with the prefixes of its mounts) may declare.
constexpr size_t kMaxParams = 16;

struct Endpoint {
  std::string method;
  Handler handler;
  // Kept on the endpoint because routes share parameter nodes: "/a/{x}" and "/a/{y}/d" pass
  // through the same node under different names.
  std::vector<std::string> param_names;  // in path order
  std::string pattern;                   // full, with the prefixes of the mounts above
};

// Children are held by unique_ptr, so the raw Node pointers taken during compilation stay valid
// while the vectors grow.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::vector<Endpoint> endpoints;  // registration order
  // An empty Handler means nothing is mounted here; Find and Compile test it that way.
  Handler mount;                    // built handler of a mounted router
  // The pattern of the route the mounted router would dispatch `rest` to
  // (empty when none), found before its middleware runs.
  std::function<std::string_view(std::string_view rest, std::string_view method)> mount_route;
  std::vector<std::string> mount_param_names;
};

// One lookup in progress. Parameter values are recorded while the recursion
// unwinds, so they arrive last segment first.
struct Match {
  const Endpoint* endpoint = nullptr;
  const Node* mount = nullptr;
  // What the mounted router still has to match: for "/v1/admin" and a mount at "/v1" it is
  // "/admin", and for "/v1" it is empty.
  std::string_view mount_rest;
  std::array<std::string_view, kMaxParams> values;
  size_t count = 0;
};

// Splits "/a/{b}/c" into {"a", "{b}", "c"}; "/" gives {""}.
std::vector<std::string_view> Segments(std::string_view pattern) {
  std::vector<std::string_view> out;
  // Dropping the leading slash requires a non-empty pattern, which Insert checks first. A trailing
  // slash gives a last empty segment, so "/a" and "/a/" are different routes.
  std::string_view rest = pattern.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Walks (and grows) the tree along `pattern`, collecting parameter names.
Node* Insert(Node* root, std::string_view pattern, std::vector<std::string>* names) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: pattern must begin with '/': " + std::string(pattern));
  }
  Node* n = root;
  for (std::string_view seg : Segments(pattern)) {
    bool open = seg.find('{') != std::string_view::npos;
    bool close = seg.find('}') != std::string_view::npos;
    if (open || close) {
      std::string_view name = seg.size() >= 2 ? seg.substr(1, seg.size() - 2) : std::string_view();
      // front() and back() are valid here because a segment containing a brace cannot be empty.
      // The ':' in the forbidden set rejects "{id:[0-9]+}", and an inner brace rejects "{a}{b}".
      if (seg.front() != '{' || seg.back() != '}' || name.empty() ||
          name.find_first_of("{}:/") != std::string_view::npos) {
        throw std::invalid_argument("router: a parameter must be a whole segment \"{name}\": " +
                                    std::string(pattern));
      }
      for (const auto& existing : *names) {
        if (existing == name) {
          throw std::invalid_argument("router: duplicate parameter in " + std::string(pattern));
        }
      }
      names->emplace_back(name);
      // Thrown before the child node is created, so no tree path has more than kMaxParams
      // parameter nodes. Find relies on that, as it writes to Match::values without a bounds
      // check.
      if (names->size() > kMaxParams) {
        throw std::invalid_argument("router: too many parameters in " + std::string(pattern));
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
      }
      n = n->param.get();
      continue;
    }
    if (seg.find('*') != std::string_view::npos) {
      throw std::invalid_argument("router: wildcards are not supported: " + std::string(pattern));
    }
    Node* next = nullptr;
    for (auto& [name, child] : n->statics) {
      if (name == seg) {
        next = child.get();
        break;
      }
    }
    if (next == nullptr) {
      n->statics.emplace_back(std::string(seg), std::make_unique<Node>());
      next = n->statics.back().second.get();
    }
    n = next;
  }
  return n;
}

// `rest` is empty or begins with '/'. Static segments are tried before a
// parameter, and both before a mount, backtracking when a branch fails.
bool Find(const Node& n, std::string_view rest, std::string_view method, Match* m) {
  if (rest.empty()) {
    // The method takes part in matching: a node without an endpoint for it counts as a failed
    // branch, so the search backtracks to a parameter or a mount.
    for (const Endpoint& ep : n.endpoints) {
      if (ep.method == method) {
        m->endpoint = &ep;
        return true;
      }
    }
  } else {
    size_t end = rest.find('/', 1);
    std::string_view seg =
        rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    std::string_view next = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    for (const auto& [name, child] : n.statics) {
      if (name == seg) {
        if (Find(*child, next, method, m)) {
          return true;
        }
        break;
      }
    }
    // The empty segment left by a trailing slash never binds to a parameter, so "/policies/" does
    // not match "/policies/{id}".
    if (n.param && !seg.empty() && Find(*n.param, next, method, m)) {
      // Recorded only after the deeper search has succeeded, so an abandoned branch leaves no
      // values behind.
      m->values[m->count++] = seg;
      return true;
    }
  }
  // Reached when nothing deeper matched. The mount accepts whatever remains, so the mounted router
  // gives the 404 or 405 below its prefix.
  if (n.mount) {
    m->mount = &n;
    m->mount_rest = rest;
    return true;
  }
  return false;
}

// Methods of every route whose pattern matches `rest`, for a 405 answer.
void CollectAllowed(const Node& n, std::string_view rest, std::vector<std::string_view>* out) {
  if (rest.empty()) {
    for (const Endpoint& ep : n.endpoints) {
      bool seen = false;
      for (std::string_view m : *out) {
        seen = seen || m == ep.method;
      }
      if (!seen) {
        out->push_back(ep.method);
      }
    }
    return;
  }
  size_t end = rest.find('/', 1);
  std::string_view seg =
      rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  std::string_view next = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  for (const auto& [name, child] : n.statics) {
    if (name == seg) {
      CollectAllowed(*child, next, out);
      break;
    }
  }
  if (n.param && !seg.empty()) {
    CollectAllowed(*n.param, next, out);
  }
}

void AppendParams(Request& req, const std::vector<std::string>& names, const Match& m) {
  for (size_t i = 0; i < names.size() && i < m.count; ++i) {
    // Undoes the reversed order: "/t/acme/u/bob" is recorded as {bob, acme}, so names[0] takes
    // values[1], acme. Decoding comes after the path was split, so "%2F" in a value does not
    // create a segment; a value that fails to decode is passed on raw.
    std::string_view raw = m.values[m.count - 1 - i];
    std::string value;
    if (raw.find('%') == std::string_view::npos || !PercentDecode(raw, false, &value)) {
      value.assign(raw);
    }
    req.path_params.emplace_back(names[i], std::move(value));
  }
}

Task<void> Done() { co_return; }

}  // namespace

struct Router::Impl {
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  struct MountDef {
    std::string prefix;
    std::unique_ptr<Router> sub;
  };

  std::vector<Middleware> middlewares;
  // The pattern this router is mounted under in the tree ("/v1/admin"),
  // set by its parent before building it.
  std::string prefix;
  std::vector<Route> routes;
  // Owns the mounted routers, which must live as long as this one: the tree holds their handlers
  // and raw pointers to their Impl.
  std::vector<MountDef> mounts;
  Node root;
  Handler built;

  void Compile();
  Task<void> Dispatch(Request& req, ResponseWriter& w) const;
  std::string_view RouteOf(std::string_view rpath, std::string_view method) const;
};

void Router::Impl::Compile() {
  for (Route& r : routes) {
    std::vector<std::string> names;
    Node* n = Insert(&root, r.pattern, &names);
    if (n->mount) {
      throw std::invalid_argument("router: route under a mount prefix: " + r.pattern);
    }
    for (const Endpoint& ep : n->endpoints) {
      if (ep.method == r.method) {
        throw std::invalid_argument("router: duplicate route " + r.method + " " + r.pattern);
      }
    }
    // "/" of a router mounted at "/v1" answers "/v1" itself.
    std::string full = r.pattern == "/" && !prefix.empty() ? prefix : prefix + r.pattern;
    n->endpoints.push_back(
        Endpoint{std::move(r.method), std::move(r.handler), std::move(names), std::move(full)});
  }
  // The entries have been moved from and must not be compiled again.
  routes.clear();
  for (MountDef& md : mounts) {
    std::string_view at = md.prefix;
    // "/t/{tenant}/" becomes "/t/{tenant}", and "/" becomes empty, which mounts on the root node
    // itself.
    while (!at.empty() && at.back() == '/') {
      at.remove_suffix(1);
    }
    std::vector<std::string> names;
    Node* n = at.empty() ? &root : Insert(&root, at, &names);
    if (n->mount || !n->endpoints.empty()) {
      throw std::invalid_argument("router: mount on a path already in use: " + md.prefix);
    }
    // Must precede Build, which copies the prefix into the full patterns. It accumulates with
    // depth: "/v1" plus "/admin" gives "/v1/admin".
    md.sub->impl_->prefix = prefix + std::string(at);
    n->mount = md.sub->Build();
    n->mount_route = [sub = md.sub->impl_.get()](std::string_view rest, std::string_view method) {
      return sub->RouteOf(rest, method);
    };
    n->mount_param_names = std::move(names);
  }
}

// Not a coroutine: it matches at once and returns the chosen handler's task as its own.
Task<void> Router::Impl::Dispatch(Request& req, ResponseWriter& w) const {
  std::string_view path = req.path;
  std::string_view rpath =
      req.route_offset < path.size() ? path.substr(req.route_offset) : std::string_view();
  bool substituted = rpath.empty();
  if (substituted) {
    // "/v1" reaches the router mounted there as its root.
    rpath = "/";
  }
  // A path without a leading slash, such as "*", cannot be split into segments and goes straight
  // to the 404.
  if (rpath.front() == '/') {
    Match m;
    if (Find(root, rpath, req.method, &m)) {
      if (m.endpoint != nullptr) {
        AppendParams(req, m.endpoint->param_names, m);
        req.route = m.endpoint->pattern;
        return m.endpoint->handler(req, w);
      }
      AppendParams(req, m.mount->mount_param_names, m);
      // Known before the mounted router's middleware runs, so that an answer
      // it gives (401, 429) is labelled with the route too.
      if (req.route.empty()) {
        req.route = m.mount->mount_route(m.mount_rest, req.method);
      }
      // For "/v1/admin/policies/9" the offset goes from 0 to 3 at "/v1" and to 9 at "/admin". With
      // a substituted "/" the sizes no longer refer to the path, so counting starts at its end and
      // is capped there.
      size_t consumed = rpath.size() - m.mount_rest.size();
      req.route_offset =
          std::min(path.size(), (substituted ? path.size() : req.route_offset) + consumed);
      return m.mount->mount(req, w);
    }
    std::vector<std::string_view> allowed;
    CollectAllowed(root, rpath, &allowed);
    if (!allowed.empty()) {
      for (std::string_view method : allowed) {
        w.header().Add("Allow", method);
      }
      w.WriteHeader(405);
      return Done();
    }
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
  return Done();
}

// Repeats the matching of Dispatch, including the empty path read as "/", without touching the
// request. The returned view points into an Endpoint of the tree.
std::string_view Router::Impl::RouteOf(std::string_view rpath, std::string_view method) const {
  if (rpath.empty()) {
    rpath = "/";
  }
  Match m;
  if (rpath.front() != '/' || !Find(root, rpath, method, &m)) {
    return {};
  }
  if (m.endpoint != nullptr) {
    return m.endpoint->pattern;
  }
  return m.mount->mount_route(m.mount_rest, method);
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Router::~Router() = default;

void Router::Use(Middleware mw) { impl_->middlewares.push_back(std::move(mw)); }

// Only queues the route; a bad or duplicate pattern is reported by Build.
void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  impl_->routes.push_back(Impl::Route{std::string(method), std::string(pattern), std::move(h)});
}

void Router::Mount(std::string_view prefix, std::unique_ptr<Router> sub) {
  impl_->mounts.push_back(Impl::MountDef{std::string(prefix), std::move(sub)});
}

Handler Router::Build() {
  // Later calls return the same handler, so anything added after the first successful Build has no
  // effect on it.
  if (impl_->built) {
    return impl_->built;
  }
  impl_->Compile();
  const Impl* impl = impl_.get();
  Handler h = [impl](Request& req, ResponseWriter& w) { return impl->Dispatch(req, w); };
  // The first middleware added is the outermost.
  for (auto it = impl_->middlewares.rbegin(); it != impl_->middlewares.rend(); ++it) {
    // Wrapping runs backwards: with a then b added, h becomes b(dispatch) and then a(b(dispatch)),
    // so a request meets a first.
    h = (*it)(std::move(h));
  }
  impl_->built = h;
  return h;
}

}  // namespace ostrane::platform::http
