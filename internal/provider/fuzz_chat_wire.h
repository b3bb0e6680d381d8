#pragma once
// Shared by the chat wire fuzz targets: what decodes must re-encode into
// something that decodes again, and re-encoding must settle (the gateway
// forwards its own re-encoding upstream and to clients).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/provider/provider.h"

namespace ostrane::provider::fuzz {

template <class T, class Decode, class Encode>
void RoundTrip(std::string_view in, Decode decode, Encode encode) {
  ostrane::Result<T> first = decode(in);
  if (!first.ok()) {
    return;
  }
  std::string once;
  encode(*first, once);
  ostrane::Result<T> second = decode(once);
  if (!second.ok()) {
    std::fprintf(stderr, "own encoding does not decode: %s\n%s\n", second.error().message().c_str(),
                 once.c_str());
    std::abort();
  }
  // The first encoding may differ from the input's spelling (invalid UTF-8
  // becomes \ufffd, which then reads back as the character itself), but from
  // then on encoding must be a fixed point.
  std::string twice;
  encode(*second, twice);
  ostrane::Result<T> third = decode(twice);
  std::string thrice;
  if (third.ok()) {
    encode(*third, thrice);
  }
  if (!third.ok() || twice != thrice) {
    std::fprintf(stderr, "encoding not stable:\n%s\n%s\n", twice.c_str(), thrice.c_str());
    std::abort();
  }
}

}  // namespace ostrane::provider::fuzz
