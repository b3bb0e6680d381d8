/*
 * Serves the landing page, the API explorer and the OpenAPI document from bytes linked into the
 * binary. RegisterPages ties each path to a handler; a handler sets its own headers first and then
 * lets WritePage send the type, status and body. Bodies are views of static data, so nothing is
 * read from disk or copied into the handlers.
 */
#include "internal/health/pages.h"

#include <string_view>

// Bytes linked in by the build (see ostrane_embed in cmake/ostrane.cmake).
extern "C" {
// Each pair marks the first byte of a file and the position just past its last. The length comes
// from their difference, so no terminating zero is needed. C linkage keeps the symbol names
// unmangled so that they match the embedded ones.
extern const char ostrane_landing_html[], ostrane_landing_html_end[];
extern const char ostrane_docs_html[], ostrane_docs_html_end[];
extern const char ostrane_docs_css[], ostrane_docs_css_end[];
extern const char ostrane_docs_js[], ostrane_docs_js_end[];
extern const char ostrane_openapi_yaml[], ostrane_openapi_yaml_end[];
extern const char ostrane_swagger_ui_css[], ostrane_swagger_ui_css_end[];
extern const char ostrane_swagger_ui_bundle_js[], ostrane_swagger_ui_bundle_js_end[];
extern const char ostrane_swagger_ui_preset_js[], ostrane_swagger_ui_preset_js_end[];
}

namespace ostrane::docs {

// The view points into the binary's static data and stays valid for the whole run.
std::string_view OpenAPIYAML() {
  return {ostrane_openapi_yaml,
          static_cast<size_t>(ostrane_openapi_yaml_end - ostrane_openapi_yaml)};
}

}  // namespace ostrane::docs

namespace ostrane::health {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

std::string_view bytes(const char* begin, const char* end) {
  return {begin, static_cast<size_t>(end - begin)};
}

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// Unlike the explorer's policy, this one allows inline scripts and styles.
constexpr std::string_view kLandingPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

// The explorer loads its script, styles and the document from this server
// only; it draws its icons as data: images. Nothing inline, nothing external.
constexpr std::string_view kDocsPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// Headers have to be in place before WriteHeader sends the status, so callers set any extra ones
// before calling this.
void WritePage(ResponseWriter& w, std::string_view content_type, std::string_view body) {
  w.header().Set("Content-Type", content_type);
  w.WriteHeader(200);
  w.Write(body);
}

// One of the explorer's files: its own policy, cacheable (they change only
// with the binary).
platform::http::Handler asset(std::string_view content_type, std::string_view body) {
  // The handler keeps only views, not the text. Both arguments must therefore refer to storage
  // that outlives it, such as literals and the linked bytes; a view of a temporary string would
  // dangle.
  return [content_type, body](Request&, ResponseWriter& w) -> Task<void> {
    w.header().Set("Content-Security-Policy", kDocsPolicy);
    // 86400 seconds is one day, so a browser may go on using its cached copy for up to a day after
    // a new binary is deployed. The HTML pages and the YAML document do not set this header.
    w.header().Set("Cache-Control", "public, max-age=86400");
    WritePage(w, content_type, body);
    co_return;
  };
}

}  // namespace

Task<void> LandingHandler(Request&, ResponseWriter& w) {
  w.header().Set("Content-Security-Policy", kLandingPolicy);
  WritePage(w, kHTML, bytes(ostrane_landing_html, ostrane_landing_html_end));
  co_return;
}

// Uses the same strict policy as its assets: an inline script added to this page would be blocked
// by the browser, so scripts belong in separate files served from this host.
Task<void> DocsHTMLHandler(Request&, ResponseWriter& w) {
  w.header().Set("Content-Security-Policy", kDocsPolicy);
  WritePage(w, kHTML, bytes(ostrane_docs_html, ostrane_docs_html_end));
  co_return;
}

Task<void> DocsYAMLHandler(Request&, ResponseWriter& w) {
  WritePage(w, "application/yaml", docs::OpenAPIYAML());
  co_return;
}

// The asset paths must match the URLs that the explorer page asks for. A new file needs its symbol
// pair above as well as a route here.
void RegisterPages(platform::http::Router& r) {
  r.Get("/", LandingHandler);
  r.Get("/docs", DocsHTMLHandler);
  r.Get("/docs/openapi.yaml", DocsYAMLHandler);
  r.Get("/docs/docs.css",
        asset("text/css; charset=utf-8", bytes(ostrane_docs_css, ostrane_docs_css_end)));
  r.Get("/docs/docs.js",
        asset("text/javascript; charset=utf-8", bytes(ostrane_docs_js, ostrane_docs_js_end)));
  r.Get("/docs/swagger-ui.css", asset("text/css; charset=utf-8",
                                      bytes(ostrane_swagger_ui_css, ostrane_swagger_ui_css_end)));
  r.Get("/docs/swagger-ui-bundle.js",
        asset("text/javascript; charset=utf-8",
              bytes(ostrane_swagger_ui_bundle_js, ostrane_swagger_ui_bundle_js_end)));
  r.Get("/docs/swagger-ui-standalone-preset.js",
        asset("text/javascript; charset=utf-8",
              bytes(ostrane_swagger_ui_preset_js, ostrane_swagger_ui_preset_js_end)));
}

}  // namespace ostrane::health
