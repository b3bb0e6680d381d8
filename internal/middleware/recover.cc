/*
 * Turns an exception escaping the inner handler into a report and, where still possible, a 500.
 * The wrapper awaits the handler, keeps what it threw, and acts once the catch block has closed.
 * The report comes before the status check, so it is written even when no status may be.
 */
#include "internal/middleware/recover.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

std::string Demangle(const char* name) {
  int status = 0;
  // The result is malloc'ed, hence the free below, which accepts null. "i" gives "int"; a name
  // that fails to parse is returned unchanged.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

// One report on standard error: the fault's type and text, the request, then
// the stack where it was caught.
void ReportFault(const std::exception_ptr& fault, const Request& req) {
  std::string what;
  std::string type = "unknown";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    type = Demangle(typeid(e).name());
    what = e.what();
  } catch (...) {
    // A thrown value outside std::exception has no what(), but its type is readable while this
    // catch is active.
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      type = Demangle(t->name());
    }
  }
  std::string text = "panic: " + type;
  if (!what.empty()) {
    text += ": " + what;
  }
  text += " [" + req.method + " " + req.path + "]\nstack where it was caught:\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // backtrace_symbols_fd bypasses stdio, so flushing first keeps the text above the stack.
  std::fflush(stderr);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

Task<void> ServeRecover(const Handler& next, Request& req, ResponseWriter& w) {
  std::exception_ptr fault;
  try {
    co_await next(req, w);
  } catch (...) {
    // Act after the catch block: no co_await may run inside it.
    fault = std::current_exception();
  }
  if (!fault) {
    co_return;
  }
  ReportFault(fault, req);
  if (req.headers.Get("Connection") != "Upgrade" && !w.committed()) {
    w.WriteHeader(500);
  }
}

}  // namespace

platform::http::Middleware Recover() {
  return [](Handler next) -> Handler {
    // ServeRecover takes references: this closure, the request and the writer must outlive the
    // returned task.
    return [next = std::move(next)](Request& req, ResponseWriter& w) {
      return ServeRecover(next, req, w);
    };
  };
}

}  // namespace ostrane::middleware
