// Chat request decoding, then re-encoding (see fuzz_chat_wire.h).

#include "internal/provider/fuzz_chat_wire.h"

// Feeds the raw fuzz bytes to RoundTrip as one JSON text; input that does not decode ends the run
// quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrane::provider;
  fuzz::RoundTrip<ChatRequest>(std::string_view(reinterpret_cast<const char*>(data), size),
                               DecodeChatRequest, EncodeChatRequest);
  return 0;
}
