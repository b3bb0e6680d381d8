/*
 * Copies the Mistral section into the OpenAI-compatible adapter's configuration, filling only the
 * base URL; openai::New turns a zero time limit into 30 s.
 */
#include "internal/provider/mistral/mistral.h"

namespace ostrane::provider::mistral {

std::shared_ptr<openai::Adapter> New(const Config& section, const openai::ClientOptions& opts) {
  openai::Config cfg;
  cfg.APIKey = section.APIKey;
  cfg.BaseURL = section.BaseURL.empty() ? std::string(kDefaultBaseURL) : section.BaseURL;
  cfg.TimeoutSeconds = section.TimeoutSeconds;
  cfg.MaxConns = section.MaxConns;
  return openai::New(std::move(cfg), opts);
}

}  // namespace ostrane::provider::mistral
