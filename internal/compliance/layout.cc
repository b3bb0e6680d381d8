/*
 * Draws the common parts of the compliance PDFs and formats the dates and shortened text they
 * print. BeginReport creates the document, installs the footer and draws the cover before it opens
 * the content page; the section, label and table helpers then draw at the document's current
 * position, and FinishReport turns the result into bytes. Fonts and colours are state held by the
 * document, so what one helper sets stays in force for the next until something changes it.
 */
#include "internal/compliance/layout.h"

#include <time.h>

#include <cstdio>

namespace ostrane::compliance {

namespace pdf = platform::pdf;
using pdf::Align;
using pdf::Next;
using pdf::Style;

namespace {

// Every side of the page, and where the automatic page break falls.
constexpr double kMargin = 20;

// The result depends on the time zone of the process, so an instant near midnight can print as
// another day elsewhere. localtime_r fills the caller's struct, not a shared static one, so
// concurrent reports don't overwrite each other.
struct tm Local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// Indexed by tm_mon, which runs from 0 to 11, so the order must stay January first.
constexpr const char* kMonths[] = {"janvier",   "février", "mars",     "avril",
                                   "mai",       "juin",    "juillet",  "août",
                                   "septembre", "octobre", "novembre", "décembre"};

}  // namespace

std::string FrenchDateTime(std::chrono::system_clock::time_point t) {
  struct tm tm = Local(t);
  char buf[96];
  // tm_year counts from 1900: a stored 126 prints as 2026. tm_mon needs no shift here because the
  // table also starts at 0.
  std::snprintf(buf, sizeof(buf), "%02d %s %04d à %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string SlashDate(std::chrono::system_clock::time_point t) {
  struct tm tm = Local(t);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string IsoDate(std::chrono::system_clock::time_point t) {
  struct tm tm = Local(t);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// With limit 4 and keep 3, "héllo" has 5 characters in 6 bytes. The fourth character starts at
// byte 4, so the result is "hél...". The dots come on top of keep, so a shortened text has keep +
// 3 characters.
std::string TruncateChars(std::string_view s, size_t limit, size_t keep) {
  // Count characters by their lead bytes; continuation bytes are 10xxxxxx.
  size_t chars = 0;
  // Stays at the full length when the text has no more than keep characters, so the substr below
  // is valid for any keep.
  size_t cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // This is the first byte of the character after the last one kept; cutting here never splits
      // a multi-byte character. The loop still runs on, because the limit test needs the full
      // count.
      if (chars == keep) {
        cut = i;
      }
      ++chars;
    }
  }
  if (chars <= limit) {
    return std::string(s);
  }
  return std::string(s.substr(0, cut)) + "...";
}

std::unique_ptr<pdf::Document> newPDF(const pdf::Options& options) {
  auto doc = std::make_unique<pdf::Document>(options);
  doc->SetMargins(kMargin, kMargin, kMargin);
  doc->SetAutoPageBreak(true, kMargin);
  return doc;
}

void setFont(pdf::Document& doc, Style style, double size, Colour c) {
  doc.SetFont(style, size);
  doc.SetTextColor(c.r, c.g, c.b);
}

void SetFill(pdf::Document& doc, Colour c) { doc.SetFillColor(c.r, c.g, c.b); }

void sectionHeader(pdf::Document& doc, std::string_view title) {
  doc.Ln(6);
  SetFill(doc, colNavy);
  setFont(doc, Style::kBold, 10, colWhite);
  doc.Cell(0, 8, "  " + std::string(title), "", Next::kNewLine, Align::kLeft, true);
  // Without this, text drawn next without its own colour would be white on the white page. The
  // bold 10 font does stay set.
  doc.SetTextColor(colBlack.r, colBlack.g, colBlack.b);
  doc.Ln(2);
}

void labelValue(pdf::Document& doc, std::string_view label, std::string_view value) {
  setFont(doc, Style::kBold, 9, colGray);
  // Next::kRight keeps the position on this line, so the value starts beside its label.
  doc.Cell(55, 6, std::string(label) + ":", "", Next::kRight, Align::kLeft, false);
  setFont(doc, Style::kRegular, 9, colBlack);
  doc.MultiCell(0, 6, value.empty() ? std::string_view("—") : value);
}

void tableRow(pdf::Document& doc, std::span<const std::string_view> texts,
              std::span<const double> widths, bool filled) {
  SetFill(doc, filled ? colLightBg : colWhite);
  // Stops at the shorter of the two spans, so a mismatch drops cells instead of reading past the
  // end.
  for (size_t i = 0; i < texts.size() && i < widths.size(); ++i) {
    doc.Cell(widths[i], 6, texts[i], "1", Next::kRight, Align::kLeft, filled);
  }
  doc.Ln();
}

void covePage(pdf::Document& doc, std::string_view title, std::string_view subtitle,
              std::string_view organisation, std::chrono::system_clock::time_point now) {
  doc.AddPage();
  doc.Ln(30);
  SetFill(doc, colNavy);
  doc.SetTextColor(colWhite.r, colWhite.g, colWhite.b);
  // Bold 22; a title wider than the band between the margins (the DPIA's)
  // is set smaller, point by point down to 14, instead of being cut off at
  // the page's edges.
  constexpr double kBand = pdf::Document::kPageWidth - 2 * kMargin - 2;  // the cell's padding
  double size = 22;
  doc.SetFont(Style::kBold, size);
  // StringWidth measures in the current font, so each smaller size has to be set before the next
  // test. The loop ends at 14 even if the title is still too wide.
  while (size > 14 && doc.StringWidth(title) > kBand) {
    doc.SetFont(Style::kBold, --size);
  }
  doc.Cell(0, 18, title, "", Next::kNewLine, Align::kCenter, true);
  doc.SetFont(Style::kRegular, 13);
  doc.Cell(0, 10, subtitle, "", Next::kNewLine, Align::kCenter, true);
  doc.Ln(6);
  doc.SetTextColor(colBlack.r, colBlack.g, colBlack.b);
  doc.SetFont(Style::kRegular, 11);
  doc.Cell(0, 8, "Organisation : " + std::string(organisation), "", Next::kNewLine, Align::kCenter);
  doc.Cell(0, 8, "Date de génération : " + FrenchDateTime(now), "", Next::kNewLine, Align::kCenter);
  doc.Ln(10);
  setFont(doc, Style::kBold, 14, colRed);
  doc.Cell(0, 10, "⚠  DOCUMENT CONFIDENTIEL", "", Next::kNewLine, Align::kCenter);
}

void footer(pdf::Document& doc, std::chrono::system_clock::time_point now) {
  doc.SetY(-15);
  setFont(doc, Style::kItalic, 8, colGray);
  // The page total isn't known while pages are still being drawn, so the "{nb}" alias registered
  // in BeginReport stands in for it.
  doc.Cell(0, 10,
           "Généré par Ostrane IA · " + SlashDate(now) + " · Page " + std::to_string(doc.PageNo()) +
               "/{nb}",
           "", Next::kRight, Align::kCenter, false);
}

std::unique_ptr<pdf::Document> BeginReport(const ReportContext& rc, std::string_view title,
                                           std::string_view subtitle,
                                           std::string_view organisation) {
  auto doc = newPDF(rc.pdf);
  // The footer callback captures this copy, so it doesn't depend on rc outliving the document, and
  // the cover and all footers show the same moment.
  const auto now = rc.now;
  // Set before covePage adds the first page, so the callback is in place from the start.
  doc->SetFooter([now](pdf::Document& d) { footer(d, now); });
  doc->AliasNbPages("{nb}");
  covePage(*doc, title, subtitle, organisation.empty() ? "Organisation" : organisation, now);
  doc->AddPage();
  return doc;
}

Result<std::string> FinishReport(pdf::Document& doc) {
  auto out = doc.Output();
  if (!out.ok()) {
    return Error::Wrap("pdf output: ", out.error());
  }
  return out;
}

}  // namespace ostrane::compliance
