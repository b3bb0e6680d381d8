/*
 * Replaces pseudonym tokens in text that arrives in arbitrary pieces. Push joins the held tail to
 * the new piece, copies plain text through, swaps complete known tokens for their values and holds
 * an undecided tail for the next call. Flush gives up on that tail and emits it as it stands, so a
 * caller must Flush after the last piece.
 */
#include "internal/proxy/restorer.h"

#include <algorithm>
#include <cstring>

namespace ostrane::proxy {

namespace {

bool IsTypeChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether `r` (starting with '[') is a proper prefix of some token: more
// text could still complete it.
bool CouldBecomeToken(std::string_view r) {
  constexpr std::string_view kOpen = "[PII:";
  size_t i = 0;
  for (; i < r.size() && i < kOpen.size(); ++i) {
    if (r[i] != kOpen[i]) {
      return false;
    }
  }
  if (i == r.size()) {
    return true;
  }
  const size_t type_start = i;
  while (i < r.size() && IsTypeChar(r[i])) {
    ++i;
  }
  if (i == r.size()) {
    return true;
  }
  if (i == type_start || r[i] != ':') {
    return false;
  }
  ++i;
  for (size_t h = 0; i < r.size() && h < 8; ++h, ++i) {
    if (!IsLowerHex(r[i])) {
      return false;
    }
  }
  // Eight digits and something other than ']' would have been decided.
  return i == r.size();
}

}  // namespace

StreamRestorer::StreamRestorer(const EntityMap& entities) : entities_(entities) {
  // With an empty map this stays 0, so Push never holds anything back.
  for (const auto& [k, v] : entities_) {
    longest_ = std::max(longest_, k.size());
  }
}

void StreamRestorer::Push(std::string_view piece, std::string& out) {
  std::string_view s = piece;
  // s then views scratch_, not held_, so held_ can be reassigned below from a part of s.
  if (!held_.empty()) {
    scratch_.assign(held_);
    scratch_.append(piece);
    held_.clear();
    s = scratch_;
  }
  size_t copied = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const void* hit = std::memchr(s.data() + pos, '[', s.size() - pos);
    if (hit == nullptr) {
      break;
    }
    pos = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    std::string_view rest = s.substr(pos);
    if (size_t len = MatchPseudonymToken(rest)) {
      auto found = entities_.find(rest.substr(0, len));
      if (found != entities_.end()) {
        out.append(s.substr(copied, pos - copied));
        out.append(found->second);
        copied = pos + len;
      }
      // An unknown token is stepped over without moving copied, so a later append emits it
      // unchanged.
      pos += len;
      continue;
    }
    // Still undecided, and short enough to become a key: wait for more.
    if (rest.size() < longest_ && CouldBecomeToken(rest)) {
      out.append(s.substr(copied, pos - copied));
      held_.assign(rest);
      return;
    }
    // One byte only: in "[[PII:" the second bracket may still open a token.
    ++pos;
  }
  out.append(s.substr(copied));
}

void StreamRestorer::Flush(std::string& out) {
  out.append(held_);
  held_.clear();
}

}  // namespace ostrane::proxy
