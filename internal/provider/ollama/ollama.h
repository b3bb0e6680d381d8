#pragma once
// A local Ollama server through its OpenAI-compatible API: the
// OpenAI-compatible adapter without an API key and with a longer time limit.

#include <memory>
#include <string>
#include <string_view>

#include "internal/provider/openai/openai.h"

namespace ostrane::provider::ollama {

inline constexpr std::string_view kDefaultBaseURL = "http://localhost:11434/v1";
inline constexpr int kDefaultTimeoutSeconds = 120;

// The fields of the providers.ollama configuration section.
struct Config {
  std::string BaseURL;
  int TimeoutSeconds = 0;
  int MaxConns = 0;
};

// An empty BaseURL becomes kDefaultBaseURL, a TimeoutSeconds of 0 becomes
// 120 (in the adapter's Config too). The API key is always empty, so the
// bare "Bearer " is sent. `opts` are test hooks.
std::shared_ptr<openai::Adapter> New(const Config& section, const openai::ClientOptions& opts = {});

}  // namespace ostrane::provider::ollama
