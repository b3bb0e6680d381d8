#pragma once
// The Mistral upstream: the OpenAI-compatible adapter with Mistral's
// defaults.

#include <memory>
#include <string>
#include <string_view>

#include "internal/provider/openai/openai.h"

namespace ostrane::provider::mistral {

inline constexpr std::string_view kDefaultBaseURL = "https://api.mistral.ai/v1";

// The fields of the providers.mistral configuration section.
struct Config {
  std::string APIKey;
  std::string BaseURL;
  int TimeoutSeconds = 0;
  int MaxConns = 0;
};

// An empty BaseURL becomes kDefaultBaseURL, a TimeoutSeconds of 0 means
// 30 s. `opts` are test hooks.
std::shared_ptr<openai::Adapter> New(const Config& section, const openai::ClientOptions& opts = {});

}  // namespace ostrane::provider::mistral
