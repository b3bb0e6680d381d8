#pragma once
// Restoration of pseudonym tokens in answers. A token is "[PII:", one or more
// of A-Z and '_', ":", exactly eight lower-case hex digits, "]" -- the
// pattern \[PII:[A-Z_]+:[0-9a-f]{8}\] -- recognised by a hand-written
// scanner (no regex engine on the answer path, no allocation when the text
// holds no token).

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrane::proxy {

// Looks keys up by string_view, so a scan allocates nothing per token.
struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Pseudonym token -> original value.
using EntityMap = std::unordered_map<std::string, std::string, TokenHash, std::equal_to<>>;

// Length of the token starting at text[0], or 0 when none starts there.
size_t MatchPseudonymToken(std::string_view text);

// `text` with every token that is exactly a key of `entities` replaced by its
// value, scanning left to right over non-overlapping tokens; everything else
// is copied unchanged. An absent or empty map returns the text as is.
std::string Depseudonymize(std::string_view text, const EntityMap* entities);

}  // namespace ostrane::proxy
