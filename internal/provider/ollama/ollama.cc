/*
 * Copies the Ollama section into the OpenAI-compatible adapter's configuration, filling in 120 s
 * first because openai::New would turn a zero into 30 s.
 */
#include "internal/provider/ollama/ollama.h"

namespace ostrane::provider::ollama {

std::shared_ptr<openai::Adapter> New(const Config& section, const openai::ClientOptions& opts) {
  openai::Config cfg;
  cfg.BaseURL = section.BaseURL.empty() ? std::string(kDefaultBaseURL) : section.BaseURL;
  cfg.TimeoutSeconds =
      section.TimeoutSeconds == 0 ? kDefaultTimeoutSeconds : section.TimeoutSeconds;
  cfg.MaxConns = section.MaxConns;
  return openai::New(std::move(cfg), opts);
}

}  // namespace ostrane::provider::ollama
