/*
 * Swaps pseudonym tokens in a text for their mapped values in one left-to-right pass.
 * Depseudonymize jumps between '[' characters with memchr, and MatchPseudonymToken measures the
 * token there; only a complete token is looked up. Unchanged stretches are appended in bulk at the
 * next replacement or at the end.
 */
#include "internal/proxy/depseudo.h"

#include <cstring>

namespace ostrane::proxy {

namespace {

constexpr std::string_view kOpen = "[PII:";
constexpr size_t kHexDigits = 8;

bool IsTypeChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

size_t MatchPseudonymToken(std::string_view text) {
  if (text.substr(0, kOpen.size()) != kOpen) {
    return 0;
  }
  size_t i = kOpen.size();
  const size_t type_start = i;
  while (i < text.size() && IsTypeChar(text[i])) {
    ++i;
  }
  if (i == type_start || i >= text.size() || text[i] != ':') {
    return 0;
  }
  ++i;
  // Eight digits and the ']' must still fit, so the loop and the last text[i] need no bounds
  // checks.
  if (text.size() - i < kHexDigits + 1) {
    return 0;
  }
  for (size_t k = 0; k < kHexDigits; ++k, ++i) {
    if (!IsLowerHex(text[i])) {
      return 0;
    }
  }
  return text[i] == ']' ? i + 1 : 0;
}

std::string Depseudonymize(std::string_view text, const EntityMap* entities) {
  if (entities == nullptr || entities->empty()) {
    return std::string(text);
  }
  std::string out;
  size_t copied = 0;  // text[0, copied) is already in `out`
  size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '[', text.size() - pos);
    if (hit == nullptr) {
      break;
    }
    pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t len = MatchPseudonymToken(text.substr(pos));
    if (len == 0) {
      // A token holds no '[', so no token can start inside a failed one
      // before the next '['.
      ++pos;
      continue;
    }
    // An unknown token is stepped over while `copied` stays behind, so a later append carries it
    // verbatim.
    auto found = entities->find(text.substr(pos, len));
    if (found != entities->end()) {
      if (out.empty()) {
        out.reserve(text.size() + 32);
      }
      out.append(text.substr(copied, pos - copied));
      out.append(found->second);
      copied = pos + len;
    }
    pos += len;
  }
  // A replacement leaves `copied` at 16 or more, even when an empty value keeps `out` empty.
  if (copied == 0) {
    return std::string(text);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace ostrane::proxy
