#include "internal/billing/billing.h"

namespace ostrane::billing {

const Price costPer1kTokens[8] = {
    {"openai/gpt-4o", 0.005},           {"openai/gpt-4o-mini", 0.00015},
    {"openai/gpt-3.5-turbo", 0.0005},   {"anthropic/claude-3-5-sonnet", 0.003},
    {"anthropic/claude-3-opus", 0.015}, {"anthropic/claude-3-haiku", 0.00025},
    {"mistral/mistral-small", 0.0002},  {"mistral/mistral-large", 0.002},
};

namespace {

// Whether `key` prefixes provider + "/" + model, without building that text.
bool prefixes(std::string_view key, std::string_view provider, std::string_view model) {
  if (key.size() <= provider.size() || !key.starts_with(provider) || key[provider.size()] != '/') {
    return false;
  }
  return model.starts_with(key.substr(provider.size() + 1));
}

}  // namespace

double CostUSD(std::string_view provider, std::string_view model, int64_t totalTokens) {
  if (totalTokens <= 0) {
    return 0;
  }
  // The exact key is the longest possible prefix, so one scan covers both.
  const Price* best = nullptr;
  for (const Price& p : costPer1kTokens) {
    if (prefixes(p.key, provider, model) && (best == nullptr || p.key.size() > best->key.size())) {
      best = &p;
    }
  }
  if (best == nullptr) {
    return 0;
  }
  return best->usdPer1kTokens * static_cast<double>(totalTokens) / 1000;
}

}  // namespace ostrane::billing
