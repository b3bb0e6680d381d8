// libFuzzer target: a text cut at arbitrary points and fed to StreamRestorer
// must come out exactly as Depseudonymize gives it for the whole text.
// Input: the first byte seeds the cut lengths, the rest is the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/proxy/restorer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrane::proxy;
  static const EntityMap kMap = {
      {"[PII:PERSON:1a2b3c4d]", "Marie Dupont"},
      {"[PII:EMAIL:00ff00ff]", "marie@exemple.fr"},
      {"[PII:A:00000000]", "["},
  };
  if (size == 0) {
    return 0;
  }
  unsigned seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  StreamRestorer r(kMap);
  std::string got;
  for (size_t p = 0; p < text.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t len = (seed >> 16) % 9;
    r.Push(text.substr(p, len), got);
    p += len;
  }
  r.Flush(got);
  if (got != Depseudonymize(text, &kMap)) {
    std::abort();
  }
  return 0;
}
