// Chat response decoding, then re-encoding (see fuzz_chat_wire.h).

#include "internal/provider/fuzz_chat_wire.h"

// Feeds the raw bytes to RoundTrip, wrapping EncodeChatResponse in a lambda because RoundTrip
// calls its encoder with two arguments, not three.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrane::provider;
  fuzz::RoundTrip<ChatResponse>(
      std::string_view(reinterpret_cast<const char*>(data), size), DecodeChatResponse,
      [](const ChatResponse& r, std::string& out) { EncodeChatResponse(r, out, true); });
  return 0;
}
