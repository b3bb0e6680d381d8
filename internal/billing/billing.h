#pragma once
// Model prices and the cost of one request. One blended price per 1,000
// tokens applies to all tokens of a request; a model without its own entry
// takes the price of the longest table key that prefixes "provider/model"
// (dated model names), and costs 0 when there is none ("azure", "ollama").
//
// Thread-safety: the table is fixed at compile time; read-only.

#include <cstdint>
#include <string_view>

namespace ostrane::billing {

struct Price {
  std::string_view key;  // "provider/model"
  double usdPer1kTokens;
};

// The price table, in no particular order.
extern const Price costPer1kTokens[8];

// Cost in US dollars of `totalTokens` tokens of `model` from `provider`:
// price x tokens / 1000 (multiplied first), 0 for no tokens or no price.
double CostUSD(std::string_view provider, std::string_view model, int64_t totalTokens);

}  // namespace ostrane::billing
