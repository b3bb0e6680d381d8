#pragma once
// Test support: runs Debian's PDF tools (poppler-utils, qpdf) on a document
// held in memory.

#include <string>
#include <string_view>

namespace ostrane::platform::pdf {

struct ToolResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Writes `pdf` to a temporary file and runs `command` with the file's path
// appended, e.g. RunOnPDF(pdf, "pdftotext -layout -f 2 -l 2 {} -").
// "{}" in the command stands for the path; without it the path goes last.
ToolResult RunOnPDF(std::string_view pdf, std::string_view command);

// pdftotext -layout of the pages first..last (0 = all): lines as printed.
std::string PDFText(std::string_view pdf, int first = 0, int last = 0);
// pdftotext -raw: text in drawing order, which keeps cells that overlap
// (overflowing table texts) apart.
std::string PDFRawText(std::string_view pdf);
// The "Pages:" value of pdfinfo, or -1.
int PDFPageCount(std::string_view pdf);

}  // namespace ostrane::platform::pdf
