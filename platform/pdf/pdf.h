#pragma once
// A small page-layout writer in the manner of FPDF, on libharu: A4 portrait,
// lengths in millimetres from the top-left corner, font sizes in points.
// Text is UTF-8; characters of Windows-1252 print in the core Helvetica
// font (converted to that code page before they are measured and drawn),
// any other character prints from an embedded Unicode font (DejaVu Sans by
// default), so signs such as the warning sign or check marks are not lost.
//
// Drawing is recorded per page and written out by Output(). That is what
// lets the total-pages alias be replaced once the page count is known, and
// centred text stay centred on its final printed width.
//
// Errors (a font that cannot be loaded) stay inside the document: from the
// first error on, pages are no longer added and Output() reports it.
//
// Thread-safety: a Document is used by one thread at a time; documents on
// different threads are independent. Rendering blocks: run it on a worker
// pool, never on an I/O thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace ostrane::platform::pdf {

inline constexpr std::string_view kDefaultUnicodeFont =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Options {
  // TrueType font for characters outside Windows-1252; loaded on first use.
  std::string unicode_font = std::string(kDefaultUnicodeFont);
  // Deflate page contents and fonts.
  bool compress = true;
};

// Helvetica styles.
enum class Style { kRegular, kBold, kItalic };

// Where the position goes after a cell.
enum class Next { kRight, kNewLine, kBelow };

enum class Align { kLeft, kCenter, kRight };

class Document {
 public:
  explicit Document(Options options = {});
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  static constexpr double kPageWidth = 210;
  static constexpr double kPageHeight = 297;

  void SetMargins(double left, double top, double right);
  // With `on`, a cell whose bottom would pass (page height - bottom) starts a
  // new page first (not while the footer is drawn).
  void SetAutoPageBreak(bool on, double bottom);
  // Called for every page as it is finished (by AddPage and by Output).
  void SetFooter(std::function<void(Document&)> footer);
  // Every occurrence of `alias` in page text is replaced by the page count.
  void AliasNbPages(std::string alias = "{nb}");

  // Finishes the current page (footer) and starts a new one. Skipped once
  // the document holds an error.
  void AddPage();

  void SetFont(Style style, double size_pt);
  void SetTextColor(int r, int g, int b);
  void SetFillColor(int r, int g, int b);

  // One line of text, never wrapped. `w` 0 reaches the right margin.
  // `border`: "" none, "1" frame, or any of the letters L, T, R, B.
  void Cell(double w, double h, std::string_view text, std::string_view border = "",
            Next next = Next::kRight, Align align = Align::kLeft, bool fill = false);
  // Text wrapped at spaces (or inside a word longer than the line) to the
  // width from the current x (`w` 0: to the right margin); each line starts
  // at the same x; the position ends at the left margin under the last line.
  void MultiCell(double w, double h, std::string_view text, Align align = Align::kLeft);

  // x to the left margin; y down by `h`, or by the last cell's height.
  void Ln();
  void Ln(double h);
  // y from the top, or from the bottom edge when negative; x to the left margin.
  void SetY(double y);

  double GetX() const { return x_; }
  double GetY() const { return y_; }
  // Number of the current page, from 1 (0 before the first page).
  int PageNo() const;

  // Printed width of `text` in the current font, in millimetres.
  double StringWidth(std::string_view text);

  // The first error met, or success.
  const Error& error() const { return error_; }

  // Finishes the last page and writes the document, or returns the first
  // error met while building it.
  Result<std::string> Output();

  struct Impl;

 private:
  void Fail(Error err);
  bool PageBreakNeeded(double h) const;

  std::unique_ptr<Impl> impl_;
  Error error_;
  double left_ = 10, top_ = 10, right_ = 10;
  bool auto_break_ = true;
  double bottom_ = 20;
  double x_ = 10, y_ = 10;
  double last_h_ = 0;
  bool in_footer_ = false;
  bool finished_ = false;
  std::function<void(Document&)> footer_;
};

// Windows-1252 byte of a Unicode code point, or -1 when it has none.
int CP1252FromCodePoint(char32_t cp);
// `utf8` converted to Windows-1252; characters without a byte become '?'.
std::string ToCP1252(std::string_view utf8);

}  // namespace ostrane::platform::pdf
