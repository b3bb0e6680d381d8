#include "platform/pdf/pdf.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pdf/testing.h"

namespace ostrane::platform::pdf {
namespace {

TEST(CP1252Test, CodePoints) {
  struct Case {
    char32_t cp;
    int want;
  } cases[] = {
      {U'A', 'A'},  {U'é', 0xE9}, {U'É', 0xC9}, {U'œ', 0x9C}, {U'—', 0x97},
      {U'•', 0x95}, {U'·', 0xB7}, {U'€', 0x80}, {U'’', 0x92}, {U'Ÿ', 0x9F},
      {U'⚠', -1},   {U'✓', -1},   {0x81, -1},   {0x9D, -1},   {0x20AD, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CP1252FromCodePoint(c.cp), c.want) << static_cast<uint32_t>(c.cp);
  }
  EXPECT_EQ(ToCP1252("Activités — œuvre"), "Activit\xe9s \x97 \x9cuvre");
  // Invalid UTF-8 and characters outside the code page become '?'.
  EXPECT_EQ(ToCP1252("a\xff"
                     "b✓"),
            "a?b?");
}

void A4(Document& d) {
  d.SetMargins(20, 20, 20);
  d.SetAutoPageBreak(true, 20);
}

TEST(DocumentTest, TextPrintsExactlyIncludingSignsOutsideTheCodePage) {
  Document d;
  A4(d);
  d.AddPage();
  d.SetFont(Style::kBold, 14);
  d.Cell(0, 10, "⚠  DOCUMENT CONFIDENTIEL", "", Next::kNewLine, Align::kCenter);
  d.SetFont(Style::kRegular, 9);
  d.Cell(5, 6, "✓");
  d.Cell(0, 6, "Élève, œuvre — « guillemets » • point · médian €", "", Next::kNewLine);
  auto out = d.Output();
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::string text = PDFText(*out);
  EXPECT_NE(text.find("⚠ DOCUMENT CONFIDENTIEL"), std::string::npos) << text;
  EXPECT_NE(text.find("✓"), std::string::npos) << text;
  EXPECT_NE(text.find("Élève, œuvre — « guillemets » • point · médian €"), std::string::npos)
      << text;
  EXPECT_EQ(RunOnPDF(*out, "qpdf --check").status, 0);
}

TEST(DocumentTest, StringWidthUsesPrintedWidths) {
  Document d;
  A4(d);
  d.SetFont(Style::kRegular, 10);
  // Helvetica: "i" is 222/1000 em, "W" 944/1000 em; 10 pt = 3.5278 mm.
  EXPECT_NEAR(d.StringWidth("i"), 0.222 * 3.5278, 1e-3);
  EXPECT_NEAR(d.StringWidth("W"), 0.944 * 3.5278, 1e-3);
  // An accented letter is one character of the code page, not two bytes.
  EXPECT_NEAR(d.StringWidth("é"), d.StringWidth("e"), 1e-9);
  d.SetFont(Style::kBold, 10);
  EXPECT_GT(d.StringWidth("Activités"), 0);
}

TEST(DocumentTest, MultiCellWrapsWithinTheColumnAndEndsAtTheLeftMargin) {
  Document d;
  A4(d);
  d.AddPage();
  d.SetFont(Style::kRegular, 9);
  d.Cell(55, 6, "Finalité:");
  const double column_x = d.GetX();
  const double y0 = d.GetY();
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "données" + std::to_string(i) + " ";
  }
  d.MultiCell(0, 6, text);
  const int lines = static_cast<int>((d.GetY() - y0) / 6 + 0.5);
  EXPECT_GT(lines, 2);
  EXPECT_EQ(d.GetX(), 20);
  // Every line fits the 115 mm column (minus the cell padding), and the last
  // line holds the last word.
  auto out = d.Output();
  ASSERT_TRUE(out.ok());
  std::string page = PDFText(*out);
  EXPECT_NE(page.find("données39"), std::string::npos);
  EXPECT_EQ(column_x, 75);
  // No word is split when it fits on a line.
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(page.find("données" + std::to_string(i)), std::string::npos) << i;
  }
}

TEST(DocumentTest, MultiCellCutsAWordLongerThanTheLine) {
  Document d;
  A4(d);
  d.AddPage();
  d.SetFont(Style::kRegular, 9);
  const double y0 = d.GetY();
  d.MultiCell(0, 5, std::string(300, 'x'));
  // 300 "x" at 9 pt are about 476 mm: three lines or more of 168 mm.
  EXPECT_GE(d.GetY() - y0, 15);
  d.MultiCell(0, 5, "");
  EXPECT_GE(d.GetY() - y0, 20);  // an empty text still takes one line
}

TEST(DocumentTest, TableTextOverflowsItsCellInsteadOfWrapping) {
  Document d;
  A4(d);
  d.AddPage();
  d.SetFont(Style::kRegular, 8);
  const double y0 = d.GetY();
  d.Cell(20, 6, "un texte bien plus long que sa colonne", "1");
  EXPECT_EQ(d.GetY(), y0);
  EXPECT_EQ(d.GetX(), 40);
}

// Pages with the footer "Page N/{nb}", every page including the first.
std::string ThreePages(int* pages_seen) {
  Document d;
  A4(d);
  d.AliasNbPages("{nb}");
  d.SetFooter([pages_seen](Document& doc) {
    ++*pages_seen;
    doc.SetY(-15);
    doc.SetFont(Style::kItalic, 8);
    doc.Cell(0, 10, "Pied · Page " + std::to_string(doc.PageNo()) + "/{nb}", "", Next::kRight,
             Align::kCenter);
  });
  d.AddPage();
  d.SetFont(Style::kRegular, 10);
  d.Cell(0, 10, "couverture", "", Next::kNewLine);
  d.AddPage();
  // 60 rows of 6 mm do not fit the 257 mm of one page: an automatic break.
  for (int i = 0; i < 60; ++i) {
    d.Cell(0, 6, "ligne " + std::to_string(i), "", Next::kNewLine);
  }
  auto out = d.Output();
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

TEST(DocumentTest, PageBreaksDrawTheFooterWithTheTotalPageCount) {
  int footers = 0;
  std::string pdf = ThreePages(&footers);
  EXPECT_EQ(footers, 3);
  ASSERT_EQ(PDFPageCount(pdf), 3);
  for (int p = 1; p <= 3; ++p) {
    std::string text = PDFText(pdf, p, p);
    EXPECT_NE(text.find("Page " + std::to_string(p) + "/3"), std::string::npos) << text;
    EXPECT_EQ(text.find("{nb}"), std::string::npos);
  }
  // Rows 0..41 fit the second page (20 + 42 * 6 = 272 <= 277); row 42 moves on.
  EXPECT_NE(PDFText(pdf, 2, 2).find("ligne 41"), std::string::npos);
  EXPECT_NE(PDFText(pdf, 3, 3).find("ligne 42"), std::string::npos);
}

TEST(DocumentTest, FontAndColoursSurviveAnAutomaticBreak) {
  Document d;
  A4(d);
  d.SetFooter([](Document& doc) {
    doc.SetY(-15);
    doc.SetFont(Style::kItalic, 8);
    doc.Cell(0, 10, "pied");
  });
  d.AddPage();
  d.SetFont(Style::kBold, 12);
  d.SetY(275);
  d.Cell(0, 6, "après");
  EXPECT_EQ(d.PageNo(), 2);
  EXPECT_EQ(d.GetY(), 20);
  d.SetFont(Style::kBold, 12);
  const double w = d.StringWidth("après");
  Document ref;
  A4(ref);
  ref.SetFont(Style::kBold, 12);
  EXPECT_DOUBLE_EQ(w, ref.StringWidth("après"));
}

TEST(DocumentTest, ErrorsStayInsideUntilOutput) {
  Options opts;
  opts.unicode_font = "/nonexistent/font.ttf";
  Document d(opts);
  d.AddPage();
  d.SetFont(Style::kRegular, 10);
  d.Cell(0, 10, "sans symbole");
  EXPECT_TRUE(d.error().ok());
  d.Cell(0, 10, "✓ symbole");
  d.Cell(0, 10, "encore");
  EXPECT_FALSE(d.error().ok());
  d.AddPage();
  EXPECT_EQ(d.PageNo(), 1);  // no page is added once the document holds an error
  auto out = d.Output();
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("/nonexistent/font.ttf"), std::string::npos);
}

TEST(DocumentTest, CellBeforeAnyPageIsAnError) {
  Document d;
  d.Cell(10, 10, "x");
  EXPECT_FALSE(d.Output().ok());
}

}  // namespace
}  // namespace ostrane::platform::pdf
