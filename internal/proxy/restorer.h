#pragma once
// StreamRestorer: restoration of pseudonym tokens in one text that arrives
// in pieces (one streamed choice). Text that cannot begin a token passes at
// once; only a possible token prefix (from "[" while it still fits the
// grammar \[PII:[A-Z_]+:[0-9a-f]{8}\] and is shorter than the longest key)
// is held, and released, restored or unchanged, as soon as it is decided.
// Whatever the cuts, the pieces put together equal Depseudonymize of the
// whole text.
//
// Thread-safety: none; one per choice of one response.

#include <string>
#include <string_view>

#include "internal/proxy/depseudo.h"

namespace ostrane::proxy {

class StreamRestorer {
 public:
  // REQUIRES: `entities` outlives the restorer.
  explicit StreamRestorer(const EntityMap& entities);

  // Appends to `out` what `piece` releases (possibly nothing).
  void Push(std::string_view piece, std::string& out);
  // Appends the held text, unchanged, and forgets it.
  void Flush(std::string& out);
  bool holding() const { return !held_.empty(); }

 private:
  const EntityMap& entities_;
  size_t longest_ = 0;  // longest key
  std::string held_;
  std::string scratch_;
};

}  // namespace ostrane::proxy
