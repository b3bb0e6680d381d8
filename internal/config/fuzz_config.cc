// Fuzzes configuration loading: the input is config.yaml, read from a
// private directory, with no environment.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/config/config.h"

namespace {

const std::filesystem::path& Dir() {
  // The static is built on the first call, so all inputs run by this process share one directory.
  static const std::filesystem::path dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "ostrane-fuzz-config-XXXXXX").string();
    // mkdtemp fills in the six X characters inside tmpl itself, so the path is built from tmpl
    // only after this call.
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    std::filesystem::path p(tmpl);
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return p;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // Truncation drops the tail of a longer earlier input, and the enclosing block closes and
    // flushes the stream before Load reads the file.
    std::ofstream out(Dir() / "config.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ostrane::config::LoadOptions options;
  options.working_dir = Dir();
  options.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  (void)ostrane::config::Load(options);
  return 0;
}
