#pragma once
// The shared layout of the compliance reports: A4 pages with 20 mm margins,
// Helvetica, one palette, four drawing primitives and the page footer.
//
// Thread-safety: constants and stateless functions; a Document belongs to
// the one thread that renders it.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/pdf/pdf.h"

namespace ostrane::compliance {

struct Colour {
  int r, g, b;
};

inline constexpr Colour colNavy{30, 58, 95};
inline constexpr Colour colBlack{30, 30, 30};
inline constexpr Colour colGray{100, 100, 100};
inline constexpr Colour colLightBg{245, 247, 250};
inline constexpr Colour colRed{220, 38, 38};
inline constexpr Colour colOrange{234, 88, 12};
inline constexpr Colour colAmber{180, 110, 10};
inline constexpr Colour colGreen{21, 128, 61};
inline constexpr Colour colWhite{255, 255, 255};

// What a report needs besides its data: the generation time (its local date
// and time are printed) and the writer's options.
struct ReportContext {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  platform::pdf::Options pdf;
};

// A4 portrait, millimetres, margins 20, automatic page break at 20 mm.
std::unique_ptr<platform::pdf::Document> newPDF(const platform::pdf::Options& options);

void setFont(platform::pdf::Document& pdf, platform::pdf::Style style, double size, Colour colour);
void SetFill(platform::pdf::Document& pdf, Colour colour);

// A full-width navy band with the title in white bold 10.
void sectionHeader(platform::pdf::Document& pdf, std::string_view title);
// A gray bold label in a 55 mm column, then the value wrapped to the right
// of it, or "—" when the value is empty.
void labelValue(platform::pdf::Document& pdf, std::string_view label, std::string_view value);
// One table row of framed 6 mm cells; the caller sets the font.
// REQUIRES: texts.size() == widths.size().
void tableRow(platform::pdf::Document& pdf, std::span<const std::string_view> texts,
              std::span<const double> widths, bool filled);
// The cover: title band, subtitle, organisation, generation time, and the
// confidentiality line.
void covePage(platform::pdf::Document& pdf, std::string_view title, std::string_view subtitle,
              std::string_view organisation, std::chrono::system_clock::time_point now);
// "Généré par Ostrane IA · dd/mm/yyyy · Page N/{nb}" 15 mm above the bottom.
void footer(platform::pdf::Document& pdf, std::chrono::system_clock::time_point now);

// Builds the common frame of every report: document, footer, the "{nb}"
// alias and the cover page, then a second page for the content.
std::unique_ptr<platform::pdf::Document> BeginReport(const ReportContext& rc,
                                                     std::string_view title,
                                                     std::string_view subtitle,
                                                     std::string_view organisation);
// The finished document, or the writer's first error as "pdf output: ...".
Result<std::string> FinishReport(platform::pdf::Document& pdf);

// Local date and time as "05 janvier 2026 à 09:30".
std::string FrenchDateTime(std::chrono::system_clock::time_point t);
// Local date as "05/01/2026".
std::string SlashDate(std::chrono::system_clock::time_point t);
// Local date as "2026-01-05".
std::string IsoDate(std::chrono::system_clock::time_point t);

// The first `keep` characters (not bytes) of `s` followed by "...", when `s`
// has more than `limit` characters; else `s` unchanged.
std::string TruncateChars(std::string_view s, size_t limit, size_t keep);

}  // namespace ostrane::compliance
