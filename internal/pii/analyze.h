#pragma once
// POST /v1/pii/analyze (behind the /v1 chain, so callers are authenticated):
// what the PII service finds in a text. The answer names entity types and
// offsets only; original values and pseudonyms never leave through it.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

namespace ostrane::pii {

class Client;

// The "text" of a request body holding one JSON object; other keys are
// ignored. Errors carry the decoder's text ("EOF" for an empty body).
Result<std::string> DecodeTextRequest(std::string_view body);

class AnalyzeHandler {
 public:
  // `client` may be null (PII disabled): the text is echoed back.
  AnalyzeHandler(std::shared_ptr<Client> client, platform::log::Logger& logger)
      : client_(std::move(client)), logger_(logger) {}

  platform::http::Task<void> ServeHTTP(platform::http::ResponseWriter& w,
                                       platform::http::Request& r) const;

  // The route handler; shares ownership of this handler.
  static platform::http::Handler Route(std::shared_ptr<const AnalyzeHandler> h);

 private:
  std::shared_ptr<Client> client_;
  platform::log::Logger& logger_;
};

}  // namespace ostrane::pii
