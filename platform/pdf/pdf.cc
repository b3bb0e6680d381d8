/*
 * Builds a PDF in two phases: the drawing calls record operations per page in millimetres from the
 * top left, and Output() replays them through libharu in points from the bottom left. Recording
 * first allows the page-count alias to be replaced once the number of pages is known. A cursor
 * (x_, y_) and the current font and colours carry over from call to call, and each recorded
 * operation copies what it needs of them. The first error is kept, stops further pages and cells,
 * and is returned by Output(). Margins and footer should be set before the pages they are meant
 * for.
 */
#include "platform/pdf/pdf.h"

#include <hpdf.h>

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/base/utf8.h"

namespace ostrane::platform::pdf {

namespace {

// Points per millimetre.
constexpr double kK = 72.0 / 25.4;
// Horizontal padding of text inside a cell.
constexpr double kCellMargin = 1.0;
// Border line width (0.2 mm).
constexpr double kLineWidth = 0.2;

// Components run from 0 to 255; Output() divides them by 255 for libharu's 0..1 range. The default
// is black.
struct RGB {
  int r = 0, g = 0, b = 0;
};

// Windows-1252 bytes 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes one UTF-8 sequence at s[*i]; invalid input gives U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t* i) {
  const DecodedCodePoint d = DecodeUTF8(s, *i);
  if (d.length == 0) {
    // Steps over one byte even when nothing could be decoded, so that loops over a text always
    // move on and come to an end.
    ++*i;
    return 0xFFFD;
  }
  *i += d.length;
  return d.code_point;
}

// Inverse of NextCodePoint, used for text drawn with the embedded font. U+0142 takes the two-byte
// branch: 0xC0 | 5 and 0x80 | 2 give C5 82.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void ErrorHandler(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data);

}  // namespace

// ASCII and U+00A0..U+00FF have the same number in Windows-1252; the rest is looked up in kHigh,
// where the index gives the byte: U+20AC is at 0 and becomes 0x80, U+0178 at 31 becomes 0x9F. A
// result of -1 sends the character to the embedded font, or to '?' in ToCP1252.
int CP1252FromCodePoint(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
    return static_cast<int>(cp);
  }
  for (size_t i = 0; i < kHigh.size(); ++i) {
    if (kHigh[i] != 0 && kHigh[i] == cp) {
      return static_cast<int>(0x80 + i);
    }
  }
  return -1;
}

std::string ToCP1252(std::string_view utf8) {
  std::string out;
  // Each code point takes at least one input byte and gives exactly one output byte, so this is
  // enough for the whole result.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    int b = CP1252FromCodePoint(NextCodePoint(utf8, &i));
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

// Holds the recorded pages next to the libharu document they are later drawn into. It lives on the
// heap, so its address, which libharu keeps for ErrorHandler, stays the same.
struct Document::Impl {
  // One drawing step in millimetres, with y growing downwards from the top of the page. Font and
  // colour are copied in, so later SetFont or colour calls leave recorded steps alone.
  struct Op {
    enum class Kind { kFill, kLine, kText } kind;
    double x = 0, y = 0, w = 0, h = 0;  // rectangle, or line from (x,y) to (w,h)
    RGB color;
    // Text only: the cell box, its baseline and the font.
    std::string text;
    Align align = Align::kLeft;
    Style style = Style::kRegular;
    double size = 12;
    double baseline = 0;
  };
  using Page = std::vector<Op>;

  HPDF_Doc doc = nullptr;
  // Indexed by the numeric value of Style, as is `widths`. The fonts belong to `doc` and are
  // released with it.
  std::array<HPDF_Font, 3> helvetica{};
  // Width in 1/1000 em of each Windows-1252 byte, per style.
  std::array<std::array<int, 256>, 3> widths{};
  HPDF_Font unicode = nullptr;
  bool unicode_tried = false;
  std::string unicode_path;
  // Filled in by ErrorHandler with the latest libharu error; 0 means that none has been reported.
  HPDF_STATUS last_error = 0;
  HPDF_STATUS last_detail = 0;

  std::vector<Page> pages;
  std::string alias;
  Style style = Style::kRegular;
  double size = 12;
  RGB text_color;
  RGB fill_color;

  ~Impl() {
    if (doc != nullptr) {
      HPDF_Free(doc);
    }
  }

  Error HaruError(std::string_view what) const {
    char buf[64];
    // The buffer holds the longest case: with 32-bit values the text takes 46 characters and the
    // terminator.
    std::snprintf(buf, sizeof(buf), " (libharu error 0x%04X, detail %u)",
                  static_cast<unsigned>(last_error), static_cast<unsigned>(last_detail));
    return Error("pdf: " + std::string(what) + buf);
  }

  // The embedded font for characters outside Windows-1252, loaded once.
  HPDF_Font Unicode(Error* err) {
    // A failed load is not tried again. Later calls then return nullptr and leave *err as it was,
    // so callers must test the pointer and not just the error.
    if (!unicode_tried) {
      unicode_tried = true;
      if (HPDF_UseUTFEncodings(doc) != HPDF_OK) {
        *err = HaruError("enable UTF-8 encoding");
        return nullptr;
      }
      // HPDF_TRUE embeds the font in the file, so a reader needs no copy of it. UTF-8 encodings
      // have to be enabled first for the "UTF-8" lookup below to work.
      const char* name = HPDF_LoadTTFontFromFile(doc, unicode_path.c_str(), HPDF_TRUE);
      if (name == nullptr) {
        *err = HaruError("load font " + unicode_path);
        return nullptr;
      }
      unicode = HPDF_GetFont(doc, name, "UTF-8");
      if (unicode == nullptr) {
        *err = HaruError("font " + unicode_path + " with UTF-8 encoding");
      }
    }
    return unicode;
  }

  // Width of one character in 1/1000 em, for the given style.
  int CharWidth(Style s, char32_t cp, Error* err) {
    // The same test picks the font in Output(), so measured and drawn widths agree. The embedded
    // font has a single face, so `s` matters just for Windows-1252 characters.
    int b = CP1252FromCodePoint(cp);
    if (b >= 0) {
      return widths[static_cast<int>(s)][b];
    }
    HPDF_Font f = Unicode(err);
    return f == nullptr ? 0 : static_cast<int>(HPDF_Font_GetUnicodeWidth(f, cp));
  }
};

namespace {

// Records the codes and returns, so the failing libharu call goes back to its caller with an error
// result; user_data is the Impl passed to HPDF_New.
void ErrorHandler(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
  auto* impl = static_cast<Document::Impl*>(user_data);
  impl->last_error = error_no;
  impl->last_detail = detail_no;
}

}  // namespace

Document::Document(Options options) : impl_(std::make_unique<Impl>()) {
  // Only stored here: the font file is not opened until a character needs it, so a wrong path does
  // no harm to a document that stays within Windows-1252.
  impl_->unicode_path = std::move(options.unicode_font);
  impl_->doc = HPDF_New(ErrorHandler, impl_.get());
  if (impl_->doc == nullptr) {
    Fail(Error("pdf: cannot create document"));
    return;
  }
  if (options.compress) {
    HPDF_SetCompressionMode(impl_->doc, HPDF_COMP_ALL);
  }
  // The order must match the numeric values of Style, because style casts index the fonts and
  // widths built from it.
  static constexpr const char* kNames[] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"};
  for (int s = 0; s < 3; ++s) {
    HPDF_Font f = HPDF_GetFont(impl_->doc, kNames[s], "WinAnsiEncoding");
    if (f == nullptr) {
      Fail(impl_->HaruError(std::string("font ") + kNames[s]));
      return;
    }
    impl_->helvetica[s] = f;
    // Measures each byte once, so later text measuring is a table lookup. Byte 0 is left out and
    // keeps width 0.
    for (int b = 1; b < 256; ++b) {
      HPDF_BYTE c = static_cast<HPDF_BYTE>(b);
      impl_->widths[s][b] = static_cast<int>(HPDF_Font_TextWidth(f, &c, 1).width);
    }
  }
}

Document::~Document() = default;

// Keeps the first error and ignores later ones, which are often just its consequences.
void Document::Fail(Error err) {
  if (error_.ok()) {
    error_ = std::move(err);
  }
}

// Does not move the cursor: `left` and `top` take effect when AddPage, Ln or SetY next read them,
// `right` when a cell is given width 0.
void Document::SetMargins(double left, double top, double right) {
  left_ = left;
  top_ = top;
  right_ = right;
}

void Document::SetAutoPageBreak(bool on, double bottom) {
  auto_break_ = on;
  bottom_ = bottom;
}

// The footer runs when a page is closed, by the next AddPage or by Output(), not when the page is
// begun.
void Document::SetFooter(std::function<void(Document&)> footer) { footer_ = std::move(footer); }

// Text is recorded with the alias in it and changed in Output(). StringWidth therefore measures
// the alias itself, while alignment in Output() uses the final number.
void Document::AliasNbPages(std::string alias) { impl_->alias = std::move(alias); }

// Returns 0 before the first page. Inside the footer it is still the number of the page being
// closed, because the new one is added afterwards.
int Document::PageNo() const { return static_cast<int>(impl_->pages.size()); }

void Document::AddPage() {
  if (!error_.ok() || finished_) {
    return;
  }
  if (!impl_->pages.empty() && footer_) {
    // The footer may change font and colours; the page's content keeps its own.
    const Style style = impl_->style;
    const double size = impl_->size;
    const RGB text = impl_->text_color;
    const RGB fill = impl_->fill_color;
    // Turns automatic page breaks off: a footer is drawn near the lower edge, and a break there
    // would call AddPage, and so the footer, again.
    in_footer_ = true;
    footer_(*this);
    in_footer_ = false;
    impl_->style = style;
    impl_->size = size;
    impl_->text_color = text;
    impl_->fill_color = fill;
  }
  impl_->pages.emplace_back();
  // The cursor is reset after the footer has run, so wherever the footer left it does not matter.
  x_ = left_;
  y_ = top_;
}

void Document::SetFont(Style style, double size_pt) {
  impl_->style = style;
  impl_->size = size_pt;
}

void Document::SetTextColor(int r, int g, int b) { impl_->text_color = {r, g, b}; }

void Document::SetFillColor(int r, int g, int b) { impl_->fill_color = {r, g, b}; }

// Adds up widths in 1/1000 em and converts them to millimetres: 1000 units at 12 pt are 12 pt, and
// 12 / kK is about 4.23 mm.
double Document::StringWidth(std::string_view text) {
  int units = 0;
  Error err;
  for (size_t i = 0; i < text.size();) {
    units += impl_->CharWidth(impl_->style, NextCodePoint(text, &i), &err);
  }
  if (!err.ok()) {
    Fail(std::move(err));
  }
  return units * impl_->size / 1000.0 / kK;
}

bool Document::PageBreakNeeded(double h) const {
  // A cell that ends exactly on the bottom margin still fits, as the comparison is strict.
  return auto_break_ && !in_footer_ && y_ + h > kPageHeight - bottom_;
}

// Records background, borders and text in that order, since Output() paints in recorded order and
// later steps cover earlier ones. A break to a new page comes first, and the cursor moves last.
void Document::Cell(double w, double h, std::string_view text, std::string_view border, Next next,
                    Align align, bool fill) {
  if (!error_.ok()) {
    return;
  }
  if (impl_->pages.empty()) {
    Fail(Error("pdf: no page has been added"));
    return;
  }
  if (PageBreakNeeded(h)) {
    // AddPage puts the cursor at the left margin; restoring x keeps the rest of a table row in its
    // columns on the new page.
    const double x = x_;
    AddPage();
    x_ = x;
    // The footer run by AddPage may itself have failed.
    if (!error_.ok()) {
      return;
    }
  }
  // Width 0 means up to the right margin, measured from the current x.
  if (w == 0) {
    w = kPageWidth - right_ - x_;
  }
  // Taken after the possible AddPage, which can reallocate `pages` and would leave an earlier
  // reference dangling.
  auto& page = impl_->pages.back();
  using Kind = Impl::Op::Kind;
  if (fill) {
    Impl::Op op{Kind::kFill, x_, y_, w, h, impl_->fill_color};
    page.push_back(std::move(op));
  }
  auto line = [&](double x1, double y1, double x2, double y2) {
    page.push_back(Impl::Op{Kind::kLine, x1, y1, x2, y2, RGB{}});
  };
  // "1" draws all four sides; otherwise each of the letters L, T, R and B found in `border` adds
  // its side, so "LB" gives left and bottom, and an empty text gives none.
  const bool frame = border == "1";
  if (frame || border.find('L') != std::string_view::npos) line(x_, y_, x_, y_ + h);
  if (frame || border.find('T') != std::string_view::npos) line(x_, y_, x_ + w, y_);
  if (frame || border.find('R') != std::string_view::npos) line(x_ + w, y_, x_ + w, y_ + h);
  if (frame || border.find('B') != std::string_view::npos) line(x_, y_ + h, x_ + w, y_ + h);
  if (!text.empty()) {
    // A character outside the code page needs the embedded font: load it now
    // so that a failure is the document's error from this cell on.
    for (size_t i = 0; i < text.size();) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
      } else if (CP1252FromCodePoint(NextCodePoint(text, &i)) < 0) {
        Error err;
        if (impl_->Unicode(&err) == nullptr) {
          // When an earlier attempt has already failed, Unicode() returns nullptr without setting
          // err, so the message is built here from the last libharu codes.
          Fail(err.ok() ? impl_->HaruError("load font " + impl_->unicode_path) : std::move(err));
          return;
        }
        // One such character is enough to get the font loaded; the rest of the text needs no look.
        break;
      }
    }
    Impl::Op op{Kind::kText, x_, y_, w, h, impl_->text_color};
    op.text = std::string(text);
    op.align = align;
    op.style = impl_->style;
    op.size = impl_->size;
    // Places the baseline 0.3 em below the middle, which centres the letters by eye: with h = 10
    // and 12 pt it lies 5 + 0.3 * 4.23, about 6.27 mm, below the cell's top.
    op.baseline = y_ + 0.5 * h + 0.3 * (impl_->size / kK);
    page.push_back(std::move(op));
  }
  // Remembered for Ln() without an argument, which moves down by the height of the latest cell.
  last_h_ = h;
  switch (next) {
    case Next::kRight:
      x_ += w;
      break;
    case Next::kNewLine:
      y_ += h;
      x_ = left_;
      break;
    // x stays at the cell's left edge, so cells can be stacked; MultiCell relies on this for its
    // lines.
    case Next::kBelow:
      y_ += h;
      break;
  }
}

// Breaks the text into lines and hands each to Cell, which also takes care of page breaks. Lines
// break at line feeds, else at the last space that fits, else inside a word.
void Document::MultiCell(double w, double h, std::string_view text, Align align) {
  if (!error_.ok()) {
    return;
  }
  if (w == 0) {
    w = kPageWidth - right_ - x_;
  }
  // The usable width in the units of CharWidth, so the loop can add without converting: w = 42 at
  // 12 pt leaves 40 mm, which is about 9449 units.
  const double wmax_units = (w - 2 * kCellMargin) * 1000.0 * kK / impl_->size;
  Error err;
  // Byte offsets of the line being built, of its last space, and its width.
  size_t start = 0;
  size_t sep = std::string_view::npos;
  double width = 0;
  size_t i = 0;
  std::string_view s = text;
  // One final line feed is dropped because the last line is written after the loop anyway; "a\n"
  // would otherwise give an extra empty line. With "a\n\n" one empty line remains.
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
  }
  while (i < s.size()) {
    const size_t at = i;
    const char32_t cp = NextCodePoint(s, &i);
    if (cp == '\n') {
      Cell(w, h, s.substr(start, at - start), "", Next::kBelow, align);
      start = i;
      sep = std::string_view::npos;
      width = 0;
      continue;
    }
    if (cp == ' ') {
      // Set before the width test, so a space that itself passes the limit becomes the break and
      // the words before it stay together.
      sep = at;
    }
    width += impl_->CharWidth(impl_->style, cp, &err);
    if (width > wmax_units) {
      if (sep == std::string_view::npos) {
        // A word longer than the line: cut it before this character, but
        // always keep at least one character on the line.
        size_t cut = at == start ? i : at;
        Cell(w, h, s.substr(start, cut - start), "", Next::kBelow, align);
        i = cut;
      } else {
        Cell(w, h, s.substr(start, sep - start), "", Next::kBelow, align);
        // Drops the space and goes back to the character after it, which is measured again for the
        // new line. In "aaa bbb" with the limit passed at index 5, "aaa" is written and i returns
        // to 4.
        i = sep + 1;
      }
      start = i;
      sep = std::string_view::npos;
      width = 0;
    }
  }
  // Also runs for an empty text, so at least one line of height h is taken up.
  Cell(w, h, s.substr(start), "", Next::kBelow, align);
  // Goes to the left margin, not to the x at which the block began.
  x_ = left_;
  if (!err.ok()) {
    Fail(std::move(err));
  }
}

void Document::Ln() {
  x_ = left_;
  y_ += last_h_;
}

void Document::Ln(double h) {
  x_ = left_;
  y_ += h;
}

// A negative y counts from the lower edge: -15 means 15 mm above it, which suits footers. x goes
// back to the left margin as well.
void Document::SetY(double y) {
  x_ = left_;
  y_ = y >= 0 ? y : kPageHeight + y;
}

// Closes the last page, replays the recorded steps and returns the file's bytes, or the first
// error found.
Result<std::string> Document::Output() {
  if (!finished_) {
    if (impl_->pages.empty()) {
      // A document without pages still gets one blank page, apart from what the footer draws.
      AddPage();
    }
    // AddPage runs the footer just for the page before the new one, so the last page gets its
    // footer here.
    if (error_.ok() && footer_) {
      in_footer_ = true;
      footer_(*this);
      in_footer_ = false;
    }
    // From here on AddPage does nothing, so the page count taken below is final.
    finished_ = true;
  }
  if (!error_.ok()) {
    return error_;
  }
  Impl& m = *impl_;
  const std::string count = std::to_string(m.pages.size());
  // PDF measures y upwards from the bottom edge, so each recorded y becomes ph - y * kK.
  const double ph = kPageHeight * kK;
  // A stretch of text drawn in one font; `bytes` is in that font's encoding, and `units` moves x
  // on to the next run.
  struct Run {
    bool unicode;
    std::string bytes;
    int units;
  };
  std::vector<Run> runs;
  Error err;
  for (const auto& ops : m.pages) {
    HPDF_Page page = HPDF_AddPage(m.doc);
    if (page == nullptr ||
        HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT) != HPDF_OK) {
      return m.HaruError("add page");
    }
    HPDF_Page_SetLineWidth(page, kLineWidth * kK);
    HPDF_Page_SetRGBStroke(page, 0, 0, 0);
    for (const auto& op : ops) {
      using Kind = Impl::Op::Kind;
      switch (op.kind) {
        case Kind::kFill:
          HPDF_Page_SetRGBFill(page, op.color.r / 255.0f, op.color.g / 255.0f, op.color.b / 255.0f);
          // libharu wants the lower left corner, which is y + h in recorded coordinates: y = 10
          // and h = 5 start the rectangle 15 mm below the top.
          HPDF_Page_Rectangle(page, op.x * kK, ph - (op.y + op.h) * kK, op.w * kK, op.h * kK);
          HPDF_Page_Fill(page);
          break;
        case Kind::kLine:
          HPDF_Page_MoveTo(page, op.x * kK, ph - op.y * kK);
          // For lines, w and h hold the end point, not a size.
          HPDF_Page_LineTo(page, op.w * kK, ph - op.h * kK);
          HPDF_Page_Stroke(page);
          break;
        case Kind::kText: {
          std::string_view text = op.text;
          std::string replaced;
          if (!m.alias.empty() && text.find(m.alias) != std::string_view::npos) {
            replaced = op.text;
            // The search goes on behind the inserted number, so inserted digits are not searched
            // again. With 12 pages and the alias "{nb}", "1/{nb}" becomes "1/12".
            for (size_t p = replaced.find(m.alias); p != std::string::npos;
                 p = replaced.find(m.alias, p + count.size())) {
              replaced.replace(p, m.alias.size(), count);
            }
            text = replaced;
          }
          // Split into runs of one font each and measure them.
          runs.clear();
          int total = 0;
          for (size_t i = 0; i < text.size();) {
            const char32_t cp = NextCodePoint(text, &i);
            const int b = CP1252FromCodePoint(cp);
            const bool uni = b < 0;
            if (runs.empty() || runs.back().unicode != uni) {
              runs.push_back(Run{uni, {}, 0});
            }
            Run& run = runs.back();
            // Each font gets the encoding it was opened with: UTF-8 for the embedded one,
            // Windows-1252 bytes for Helvetica.
            if (uni) {
              AppendUTF8(run.bytes, cp);
            } else {
              run.bytes.push_back(static_cast<char>(b));
            }
            const int units = m.CharWidth(op.style, cp, &err);
            run.units += units;
            total += units;
          }
          if (!err.ok()) {
            return err;
          }
          const double text_w = total * op.size / 1000.0 / kK;
          // Left alignment is the default case; it and right alignment keep the cell padding,
          // while centring uses the full width: 10 mm of text in a 40 mm cell starts 15 mm in.
          double x = op.x + kCellMargin;
          if (op.align == Align::kCenter) {
            x = op.x + (op.w - text_w) / 2;
          } else if (op.align == Align::kRight) {
            x = op.x + op.w - kCellMargin - text_w;
          }
          HPDF_Page_BeginText(page);
          HPDF_Page_SetRGBFill(page, op.color.r / 255.0f, op.color.g / 255.0f, op.color.b / 255.0f);
          for (const auto& run : runs) {
            HPDF_Font font = run.unicode ? m.unicode : m.helvetica[static_cast<int>(op.style)];
            HPDF_Page_SetFontAndSize(page, font, static_cast<HPDF_REAL>(op.size));
            HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x * kK),
                              static_cast<HPDF_REAL>(ph - op.baseline * kK), run.bytes.c_str());
            // The next run starts where this one ends, using the same widths that gave text_w, so
            // the runs together fill the aligned width.
            x += run.units * op.size / 1000.0 / kK;
          }
          HPDF_Page_EndText(page);
          break;
        }
      }
    }
  }
  // The drawing calls above are not checked one by one; ErrorHandler has noted any failure, and it
  // is picked up here before saving.
  if (m.last_error != 0) {
    return m.HaruError("draw");
  }
  if (HPDF_SaveToStream(m.doc) != HPDF_OK) {
    return m.HaruError("save");
  }
  std::string out(HPDF_GetStreamSize(m.doc), '\0');
  // Passes the buffer size in and receives the number of bytes read.
  HPDF_UINT32 n = static_cast<HPDF_UINT32>(out.size());
  // Reaching the end of the stream is reported as an error code too, but here it just means that
  // all the data has been read.
  if (HPDF_ReadFromStream(m.doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &n) != HPDF_OK &&
      m.last_error != HPDF_STREAM_EOF) {
    return m.HaruError("read stream");
  }
  out.resize(n);
  return out;
}

}  // namespace ostrane::platform::pdf
