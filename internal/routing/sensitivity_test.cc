/*
 * Checks the level names in both directions, the scoring of entity lists, and storage in a
 * Context, including values outside the known names and types.
 */
#include "internal/routing/sensitivity.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrane::routing {
namespace {

TEST(SensitivityTest, Names) {
  // The cast value 5 lies one past kCritical and must give "unknown" instead of failing.
  const std::pair<Sensitivity, std::string_view> cases[] = {
      {Sensitivity::kNone, "none"},         {Sensitivity::kLow, "low"},
      {Sensitivity::kMedium, "medium"},     {Sensitivity::kHigh, "high"},
      {Sensitivity::kCritical, "critical"}, {static_cast<Sensitivity>(5), "unknown"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(String(level), name);
  }
}

TEST(SensitivityTest, Parse) {
  // "Medium" fails on case alone, and the empty name matches no level.
  const std::pair<std::string_view, std::optional<Sensitivity>> cases[] = {
      {"none", Sensitivity::kNone},
      {"medium", Sensitivity::kMedium},
      {"critical", Sensitivity::kCritical},
      {"Medium", std::nullopt},
      {"urgent", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(ParseSensitivity(name), want) << name;
  }
}

TEST(SensitivityTest, ScoreFromEntities) {
  struct Case {
    std::vector<std::string_view> types;
    Sensitivity want;
  };
  // "URL" and lower-case "person" are not in the table, so they score low. EMAIL, IBAN and PERSON
  // give critical because the highest level wins, wherever it stands in the list.
  const Case cases[] = {
      {{}, Sensitivity::kNone},
      {{"URL"}, Sensitivity::kLow},
      {{"PERSON", "EMAIL"}, Sensitivity::kHigh},
      {{"EMAIL", "PHONE_FR"}, Sensitivity::kMedium},
      {{"EMAIL", "IBAN", "PERSON"}, Sensitivity::kCritical},
      {{"person"}, Sensitivity::kLow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoreFromEntities(c.types), c.want) << c.types.size();
  }
}

TEST(SensitivityTest, Context) {
  Context ctx;
  EXPECT_FALSE(SensitivityFromContext(ctx).has_value());
  // Storing none must still count as stored; the second store then replaces it.
  WithSensitivity(ctx, Sensitivity::kNone);
  ASSERT_TRUE(SensitivityFromContext(ctx).has_value());
  EXPECT_EQ(*SensitivityFromContext(ctx), Sensitivity::kNone);
  WithSensitivity(ctx, Sensitivity::kCritical);
  EXPECT_EQ(*SensitivityFromContext(ctx), Sensitivity::kCritical);
}

}  // namespace
}  // namespace ostrane::routing
