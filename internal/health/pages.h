#pragma once
// The public pages built into the binary: the landing page at "/", the API
// documentation page at "/docs" with the explorer's files under "/docs/", and
// the OpenAPI document at "/docs/openapi.yaml". They never change while the
// process runs and read nothing from the request.

#include <string_view>

#include "platform/http/http.h"
#include "platform/http/router.h"

namespace ostrane::docs {

// The OpenAPI 3.1 document, byte for byte as served.
std::string_view OpenAPIYAML();

}  // namespace ostrane::docs

namespace ostrane::health {

// GET /: the landing page, with its own Content-Security-Policy replacing the
// global one (inline script and style, same origin for everything else).
platform::http::Task<void> LandingHandler(platform::http::Request& req,
                                          platform::http::ResponseWriter& w);

// GET /docs: the documentation page hosting the API explorer.
platform::http::Task<void> DocsHTMLHandler(platform::http::Request& req,
                                           platform::http::ResponseWriter& w);

// GET /docs/openapi.yaml.
platform::http::Task<void> DocsYAMLHandler(platform::http::Request& req,
                                           platform::http::ResponseWriter& w);

// Registers the three routes above and the explorer's files on `r`.
void RegisterPages(platform::http::Router& r);

}  // namespace ostrane::health
