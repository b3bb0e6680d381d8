#include "internal/routing/sensitivity.h"

#include <gtest/gtest.h>

namespace ostrane::routing {
namespace {

TEST(SensitivityTest, Names) {
  const std::pair<Sensitivity, std::string_view> cases[] = {
      {Sensitivity::kNone, "none"},         {Sensitivity::kLow, "low"},
      {Sensitivity::kMedium, "medium"},     {Sensitivity::kHigh, "high"},
      {Sensitivity::kCritical, "critical"}, {static_cast<Sensitivity>(5), "unknown"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(String(level), name);
  }
}

TEST(SensitivityTest, Context) {
  Context ctx;
  EXPECT_FALSE(SensitivityFromContext(ctx).has_value());
  WithSensitivity(ctx, Sensitivity::kNone);
  ASSERT_TRUE(SensitivityFromContext(ctx).has_value());
  EXPECT_EQ(*SensitivityFromContext(ctx), Sensitivity::kNone);
  WithSensitivity(ctx, Sensitivity::kCritical);
  EXPECT_EQ(*SensitivityFromContext(ctx), Sensitivity::kCritical);
}

}  // namespace
}  // namespace ostrane::routing
