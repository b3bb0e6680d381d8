/*
 * Hands an in-memory PDF to command-line tools through a temporary file that is removed before the
 * call returns. The text and page-count helpers build a command for RunOnPDF and use its captured
 * output, not its status.
 */
#include "platform/pdf/testing.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ostrane::platform::pdf {

ToolResult RunOnPDF(std::string_view pdf, std::string_view command) {
  ToolResult r;
  char path[] = "/tmp/ostrane-pdf-XXXXXX.pdf";
  // The 4 is the length of ".pdf", which stays while the X's before it are overwritten in `path`.
  int fd = mkstemps(path, 4);
  if (fd < 0) {
    r.output = "mkstemps failed";
    return r;
  }
  size_t off = 0;
  // One write may take fewer bytes than asked.
  while (off < pdf.size()) {
    ssize_t n = write(fd, pdf.data() + off, pdf.size() - off);
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  std::string cmd(command);
  if (auto p = cmd.find("{}"); p != std::string::npos) {
    cmd.replace(p, 2, path);
  } else {
    cmd += " ";
    cmd += path;
  }
  cmd += " 2>&1";
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
      r.output.append(buf, n);
    }
    int st = pclose(f);
    // A shell ended by a signal has no exit code and gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  unlink(path);
  return r;
}

std::string PDFText(std::string_view pdf, int first, int last) {
  std::string cmd = "pdftotext -q -layout";
  if (first > 0) {
    cmd += " -f " + std::to_string(first);
  }
  if (last > 0) {
    cmd += " -l " + std::to_string(last);
  }
  // The "-" for standard output must follow the path, hence the "{}".
  cmd += " {} -";
  return RunOnPDF(pdf, cmd).output;
}

std::string PDFRawText(std::string_view pdf) {
  return RunOnPDF(pdf, "pdftotext -q -raw {} -").output;
}

int PDFPageCount(std::string_view pdf) {
  auto r = RunOnPDF(pdf, "pdfinfo");
  auto p = r.output.find("Pages:");
  if (p == std::string::npos) {
    return -1;
  }
  // Skips the 6 characters of "Pages:"; atoi passes over the padding, so "Pages:   3" gives 3.
  return std::atoi(r.output.c_str() + p + 6);
}

}  // namespace ostrane::platform::pdf
