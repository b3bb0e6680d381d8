/*
 * Table-driven checks of CostUSD: exact and dated model names, providers and models without a
 * price, and token counts of zero or less.
 */
#include "internal/billing/billing.h"

#include <gtest/gtest.h>

namespace ostrane::billing {
namespace {

TEST(CostUSD, Table) {
  struct Case {
    const char* name;
    std::string_view provider, model;
    int64_t tokens;
    double want;
  };
  // The expected costs repeat the order of operations in CostUSD, multiplying before dividing, so
  // that the exact comparison below holds. The dated mini model matches both "openai/gpt-4o" and
  // "openai/gpt-4o-mini"; the longer key wins, giving 0.00015 * 2000 / 1000 = 0.0003.
  const Case cases[] = {
      {"exact key", "openai", "gpt-4o", 1000, 0.005},
      {"dated model takes the longest prefix, not gpt-4o", "openai", "gpt-4o-mini-2024-07-18", 2000,
       0.00015 * 2000 / 1000},
      {"dated sonnet", "anthropic", "claude-3-5-sonnet-20241022", 1000, 0.003},
      {"haiku stream estimate", "anthropic", "claude-3-haiku", 3, 0.00025 * 3 / 1000},
      {"azure has no prices", "azure", "gpt-4o", 1000, 0},
      {"ollama has no prices", "ollama", "llama3", 1000, 0},
      {"mixtral has no prefix in the table", "mistral", "mixtral-8x7b", 1000, 0},
      {"model under another provider", "mistral", "gpt-4o", 1000, 0},
      {"provider must be followed by a slash", "openai/gpt-4o", "", 1000, 0},
      {"provider prefix only", "open", "ai/gpt-4o", 1000, 0},
      {"zero tokens", "openai", "gpt-4o", 0, 0},
      {"negative tokens", "openai", "gpt-4o", -5, 0},
      {"case-sensitive", "OpenAI", "gpt-4o", 1000, 0},
      {"multiply first, then divide", "openai", "gpt-3.5-turbo", 3, 0.0005 * 3 / 1000},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since all cases share this one line.
    EXPECT_EQ(CostUSD(c.provider, c.model, c.tokens), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrane::billing
