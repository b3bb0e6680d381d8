// Fuzzes JWK Set parsing (the issuer's key document) and key selection.

#include <cstdint>
#include <string_view>

#include "internal/middleware/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace jwt = ostrane::middleware::jwt;
  auto ks = jwt::ParseJwks(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that is not a key set ends here; a set with no usable key still goes on.
  if (!ks.ok()) {
    return 0;
  }
  for (jwt::Alg alg :
       {jwt::Alg::kRS256, jwt::Alg::kPS512, jwt::Alg::kES256, jwt::Alg::kES384, jwt::Alg::kES512}) {
    (void)ks->Candidates("", alg);
    // Uses each key's own kid so that lookups by name can succeed, not only the lookup with an
    // empty kid.
    for (const auto& key : ks->keys) {
      (void)ks->Candidates(key->kid(), alg);
    }
  }
  return 0;
}
