/*
 * Finds personal data in UTF-8 text and reports it as byte spans with a type, a confidence and a
 * layer name. Detect runs the pattern rules on the raw bytes, then, if asked, splits the text into
 * words once and hands that list to the name, place and address rules. The rules append candidates
 * to one shared vector without looking at each other's finds, so candidates may overlap. Detect
 * settles this at the end: it drops weak ones, ranks the rest by length and then confidence, keeps
 * those that overlap nothing already kept, and returns them by position.
 */
#include "cmd/pii-service/detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrane::piiservice {

namespace {

// Layer names carried by each Found; Analyze copies them into DetectionLayer.
constexpr std::string_view kPattern = "pattern";
constexpr std::string_view kNER = "ner";

// --- character classes over UTF-8 bytes -------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsDigit(c) || IsAsciiAlpha(c); }
uint8_t u8(char c) { return static_cast<uint8_t>(c); }

// Length of the letter starting at text[i] (1 for ASCII, 2-4 for a letter
// outside ASCII), or 0 when text[i] does not start a letter. Latin-1
// punctuation (U+0080-U+00BF: «, », non-breaking space) and general
// punctuation (U+2000-U+206F: ’, –, …) are not letters.
size_t LetterLenOutsideASCII(std::string_view t, size_t i);

// Answers ASCII inline and leaves the rest to the slower function, which also returns 0 for an
// index past the end. Callers may therefore pass i + 1 unchecked.
inline size_t LetterLen(std::string_view t, size_t i) {
  if (i < t.size() && u8(t[i]) < 0x80) {
    return IsAsciiAlpha(t[i]) ? 1 : 0;
  }
  return LetterLenOutsideASCII(t, i);
}

size_t LetterLenOutsideASCII(std::string_view t, size_t i) {
  if (i >= t.size()) {
    return 0;
  }
  uint8_t c = u8(t[i]);
  // The lead byte gives the sequence length. Continuation bytes and 0xC0/0xC1, which valid UTF-8
  // never uses as a lead, give 0, so a scan that lands inside a character sees no letter there.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > t.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((u8(t[i + k]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  // Lead byte 0xC2 covers exactly U+0080 to U+00BF.
  if (c == 0xC2) {
    return 0;
  }
  if (c == 0xC3 && (u8(t[i + 1]) == 0x97 || u8(t[i + 1]) == 0xB7)) {  // × ÷
    return 0;
  }
  // E2 80 and E2 81 open U+2000 to U+207F, which holds the curly quotes and long dashes. Other
  // well-formed sequences that get this far count as letters, whatever their script.
  if (c == 0xE2 && u8(t[i + 1]) >= 0x80 && u8(t[i + 1]) <= 0x81) {
    return 0;
  }
  return n;
}

// Upper-case letter: A-Z, À-Þ, Œ.
bool IsUpperAt(std::string_view t, size_t i) {
  if (i >= t.size()) {
    return false;
  }
  uint8_t c = u8(t[i]);
  if (c < 0x80) {
    return c >= 'A' && c <= 'Z';
  }
  if (i + 1 >= t.size()) {
    return false;
  }
  uint8_t d = u8(t[i + 1]);
  // In UTF-8, À is C3 80, Þ is C3 9E and Œ is C5 92. C3 97 lies in that range but is the sign ×.
  return (c == 0xC3 && d >= 0x80 && d <= 0x9E && d != 0x97) || (c == 0xC5 && d == 0x92);
}

// A letter or digit ends right before `i` (so `i` is not a word start).
bool AlnumBefore(std::string_view t, size_t i) {
  if (i == 0) {
    return false;
  }
  if (IsAsciiAlnum(t[i - 1])) {
    return true;
  }
  if (u8(t[i - 1]) < 0x80) {
    return false;
  }
  // Walk back to the lead byte of the previous character.
  size_t j = i - 1;
  // Continuation bytes have the form 10xxxxxx. The walk is bounded because a character has at most
  // four bytes, so malformed text cannot send it far back.
  while (j > 0 && (u8(t[j]) & 0xC0) == 0x80 && i - j < 4) {
    --j;
  }
  // The letter must end exactly at i. After "é" (C3 A9) the walk covers two bytes and LetterLen is
  // 2, so this is true; after "«" (C2 AB) LetterLen is 0 and it is false.
  return LetterLen(t, j) == i - j;
}

// False at the end of the text, so a match that runs up to the end counts as properly closed.
bool AlnumAt(std::string_view t, size_t i) {
  return i < t.size() && (IsAsciiAlnum(t[i]) || LetterLen(t, i) > 0);
}

// --- pattern rules ------------------------------------------------------------

// The first offset at or after `from` holding an ASCII digit (or, with
// `plus`, a '+'), or t.size(). Every number rule starts on one and they are
// rare in prose: sixteen bytes at a time where SSE2 is there.
size_t NextDigit(std::string_view t, size_t from, bool plus = false) {
  size_t i = from;
  const size_t n = t.size();
#if defined(__SSE2__)
  // The byte comparisons are signed: bytes from 0x80 up are negative, fall below '0' and never
  // pass for digits.
  const __m128i below = _mm_set1_epi8('0' - 1);
  const __m128i above = _mm_set1_epi8('9' + 1);
  // Without `plus` this compares with '0', already a digit, so the extra test changes nothing and
  // needs no branch.
  const __m128i extra = _mm_set1_epi8(plus ? '+' : '0');
  // Loads only whole blocks inside the text; the last bytes, fewer than sixteen, go to the loop
  // below.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)),
                     _mm_cmpeq_epi8(v, extra));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: mask 101000 in
    // binary gives offset 3. The zero test must come first, as __builtin_ctz(0) is undefined.
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i < n; ++i) {
    if (IsDigit(t[i]) || (plus && t[i] == '+')) {
      return i;
    }
  }
  return n;
}

bool IsLocalChar(char c) {
  return IsAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool IsDomainChar(char c) { return IsAsciiAlnum(c) || c == '.' || c == '-'; }

void FindEmails(std::string_view t, std::vector<Found>& out) {
  size_t from = 0;
  while (true) {
    size_t at = t.find('@', from);
    if (at == std::string_view::npos) {
      return;
    }
    from = at + 1;
    // The address is grown outwards from the '@', since that sign is rare while local characters
    // are everywhere.
    size_t s = at;
    while (s > 0 && IsLocalChar(t[s - 1])) {
      --s;
    }
    while (s < at && (t[s] == '.' || t[s] == '-')) {
      ++s;
    }
    size_t e = at + 1;
    while (e < t.size() && IsDomainChar(t[e])) {
      ++e;
    }
    while (e > at + 1 && (t[e - 1] == '.' || t[e - 1] == '-')) {
      --e;
    }
    std::string_view local = t.substr(s, at - s);
    std::string_view domain = t.substr(at + 1, e - at - 1);
    if (local.empty() || local.back() == '.' || local.find("..") != std::string_view::npos ||
        domain.find("..") != std::string_view::npos) {
      continue;
    }
    size_t dot = domain.rfind('.');
    // A domain needs at least two labels, so "user@localhost" is not reported.
    if (dot == std::string_view::npos || dot == 0) {
      continue;
    }
    std::string_view tld = domain.substr(dot + 1);
    if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), IsAsciiAlpha)) {
      continue;
    }
    bool labelsOK = true;
    // p ends at domain.size() + 1, one past the last label. The <= lets an empty label at the very
    // end be seen as well.
    for (size_t p = 0; p <= domain.size();) {
      size_t q = domain.find('.', p);
      if (q == std::string_view::npos) {
        q = domain.size();
      }
      std::string_view label = domain.substr(p, q - p);
      if (label.empty() || label.front() == '-' || label.back() == '-') {
        labelsOK = false;
        break;
      }
      p = q + 1;
    }
    // The scan stops at the first byte outside ASCII, so a domain followed directly by an accented
    // letter would be reported cut short; it is refused instead.
    if (!labelsOK || AlnumAt(t, e)) {
      continue;
    }
    out.push_back({"EMAIL", static_cast<uint32_t>(s), static_cast<uint32_t>(e), 0.98f, kPattern});
    // The next search starts behind this address, so its bytes are not scanned for another '@'.
    from = e;
  }
}

bool IsSep(char c) { return c == ' ' || c == '.' || c == '-'; }

// Digits from `i` with at most one separator (' ', '.', '-') between two
// digits. Returns the end offset; appends the digits to `digits`, and the
// offsets (in digits) where a separator was seen to `breaks`.
size_t ReadDigits(std::string_view t, size_t i, size_t max_digits, std::string& digits,
                  std::vector<size_t>* breaks = nullptr, char* sep_used = nullptr) {
  // Moves only when a digit is taken, so the returned end never includes a separator.
  size_t end = i;
  while (i < t.size() && digits.size() < max_digits) {
    if (IsDigit(t[i])) {
      digits.push_back(t[i]);
      ++i;
      end = i;
      continue;
    }
    // A separator counts only between two digits. Two in a row therefore end the run, as does a
    // full stop at the end of a sentence.
    if (!digits.empty() && IsSep(t[i]) && i + 1 < t.size() && IsDigit(t[i + 1])) {
      if (sep_used != nullptr) {
        // The first separator seen sets the one allowed from then on: "06 12.34" stops after
        // "0612".
        if (*sep_used == 0) {
          *sep_used = t[i];
        } else if (*sep_used != t[i]) {
          break;
        }
      }
      if (breaks != nullptr) {
        // Records how many digits came before the separator: "06 12 34" gives 2 and 4. Callers
        // compare this list with the grouping they accept.
        breaks->push_back(digits.size());
      }
      ++i;
      continue;
    }
    break;
  }
  return end;
}

// French numbers: 0X XX XX XX XX, +33 X XX XX XX XX, 0033 ..., with the
// pairs separated consistently or not at all, and "+33 (0)6 ...".
void FindPhones(std::string_view t, std::vector<Found>& out) {
  for (size_t i = 0; i < t.size(); ++i) {
    i = NextDigit(t, i, /*plus=*/true);
    if (i == t.size()) {
      break;
    }
    char c = t[i];
    // A number starts at '+' or '0' and not inside a word, a longer number or after another '+'.
    if (!(c == '+' || c == '0') || AlnumBefore(t, i) || (i > 0 && (t[i - 1] == '+'))) {
      continue;
    }
    // After a dot or comma the zero is more likely a decimal or a later part of a grouped number,
    // as in "3.0612345678".
    if (c == '0' && i > 0 && (IsDigit(t[i - 1]) || t[i - 1] == '.' || t[i - 1] == ',')) {
      continue;
    }
    size_t p = i;
    bool international = false;
    // compare clips to what is left of the text, so a prefix cut off by the end simply differs.
    if (t.compare(p, 3, "+33") == 0) {
      p += 3;
      international = true;
    } else if (t.compare(p, 4, "0033") == 0) {
      p += 4;
      international = true;
    }
    if (international) {
      if (p < t.size() && IsSep(t[p])) {
        ++p;
      }
      // p may equal t.size() here; compare accepts that position and sees an empty rest.
      if (t.compare(p, 3, "(0)") == 0) {
        p += 3;
        if (p < t.size() && IsSep(t[p])) {
          ++p;
        }
      }
      std::string digits;
      std::vector<size_t> breaks;
      char sep = 0;
      size_t e = ReadDigits(t, p, 9, digits, &breaks, &sep);
      // Nine digits follow the country code, the first not a zero: "+330612345678" reads as
      // "061234567" and is refused. The last two tests refuse a number that goes on, directly or
      // after a separator.
      if (digits.size() != 9 || digits[0] == '0' || AlnumAt(t, e) ||
          (e + 1 < t.size() && IsSep(t[e]) && IsDigit(t[e + 1]))) {
        continue;
      }
      // "6 12 34 56 78" or "612345678".
      static const std::vector<size_t> kPairs = {1, 3, 5, 7};
      // No separators at all is fine; otherwise they must fall exactly between the pairs.
      if (!breaks.empty() && breaks != kPairs) {
        continue;
      }
      out.push_back(
          {"PHONE_FR", static_cast<uint32_t>(i), static_cast<uint32_t>(e), 0.95f, kPattern});
      // The loop's ++i then lands on e, the first byte after the number.
      i = e - 1;
      continue;
    }
    if (c != '0') {
      continue;
    }
    std::string digits;
    std::vector<size_t> breaks;
    char sep = 0;
    size_t e = ReadDigits(t, i, 10, digits, &breaks, &sep);
    // "06 12 34 56 78 90" fills ten digits and then meets a separator and another digit, so it is
    // a longer number and not reported in part. A second digit of 0 also rules out "00" prefixes.
    if (digits.size() != 10 || digits[1] == '0' || AlnumAt(t, e) ||
        (e + 1 < t.size() && IsSep(t[e]) && IsDigit(t[e + 1]))) {
      continue;
    }
    static const std::vector<size_t> kPairs = {2, 4, 6, 8};
    // The breaks are counted from the leading 0 here, hence 2, 4, 6, 8 and not 1, 3, 5, 7 as
    // above.
    if (!breaks.empty() && breaks != kPairs) {
      continue;
    }
    out.push_back(
        {"PHONE_FR", static_cast<uint32_t>(i), static_cast<uint32_t>(e), 0.95f, kPattern});
    i = e - 1;
  }
}

// +CC followed by the subscriber number (8 to 15 digits in all, E.164),
// for every country code but France's.
void FindIntlPhones(std::string_view t, std::vector<Found>& out) {
  // Each candidate starts at a '+', found with memchr.
  for (size_t i = t.find('+'); i != std::string_view::npos && i + 1 < t.size();
       i = t.find('+', i + 1)) {
    // Country codes do not start with 0. The i + 1 is in range by the loop condition.
    if (!IsDigit(t[i + 1]) || t[i + 1] == '0' || AlnumBefore(t, i)) {
      continue;
    }
    // Left to FindPhones even when it refuses the number, so a badly grouped French number does
    // not come back as PHONE_INTL.
    if (t.compare(i, 3, "+33") == 0) {
      continue;
    }
    std::string digits;
    size_t p = i + 1;
    size_t e = p;
    // Between digits: up to two of ' ', '.', '-', '(', ')' ("+1 (555) 123-4567").
    auto isPunct = [](char c) { return IsSep(c) || c == '(' || c == ')'; };
    while (p < t.size() && digits.size() < 15) {
      if (IsDigit(t[p])) {
        digits.push_back(t[p]);
        e = ++p;
        continue;
      }
      // Looks over the gap without moving p; p jumps only if a digit follows. In "+1 (555)
      // 123-4567" the gaps are " (", ") " and "-", which gives 11 digits.
      size_t q = p;
      while (q < t.size() && q - p < 2 && isPunct(t[q])) {
        ++q;
      }
      if (q == p || q >= t.size() || !IsDigit(t[q])) {
        break;
      }
      p = q;
    }
    // Reading stops at 15 digits, so a sixteenth one directly behind is caught by AlnumAt and the
    // whole number is refused.
    if (digits.size() < 8 || digits.size() > 15 || AlnumAt(t, e)) {
      continue;
    }
    out.push_back(
        {"PHONE_INTL", static_cast<uint32_t>(i), static_cast<uint32_t>(e), 0.9f, kPattern});
    i = e - 1;
  }
}

// IBAN lengths of the SEPA countries and a few others (ISO 13616 registry).
int IbanLength(std::string_view cc) {
  static const std::unordered_map<std::string_view, int> kLen = {
      {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16},
      {"BG", 22}, {"BH", 22}, {"BR", 29}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24},
      {"DE", 22}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18},
      {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27},
      {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IS", 26}, {"IT", 27},
      {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LI", 21}, {"LT", 20}, {"LU", 20},
      {"LV", 21}, {"MA", 28}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MR", 27},
      {"MT", 31}, {"MU", 30}, {"NL", 18}, {"NO", 15}, {"PK", 24}, {"PL", 28}, {"PS", 29},
      {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"SA", 24}, {"SE", 24}, {"SI", 19},
      {"SK", 24}, {"SM", 27}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24},
      {"XK", 20},
  };
  auto it = kLen.find(cc);
  // 0 means the country is not in the table; ValidIBAN then skips the length test and relies on
  // the check digits.
  return it == kLen.end() ? 0 : it->second;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// IBAN-shaped text: two letters, two digits, then letters and digits in
// groups separated by single spaces; the longest prefix that validates.
void FindIBANs(std::string_view t, std::vector<Found>& out) {
  for (size_t i = 0; i + 4 <= t.size(); ++i) {
    // Digits are rare in prose: on to the next one at i + 2.
    const size_t d = NextDigit(t, i + 2);
    // The second check digit at d + 1 must still be inside the text.
    if (d + 2 > t.size()) {
      break;
    }
    // Steps back from the first check digit to the first country letter. In "le FR76" the digit is
    // at 5, so i becomes 3. As d is at least i + 2, this never moves backwards, and after a
    // refusal the search goes on at d + 1.
    i = d - 2;
    if (!IsDigit(t[i + 3]) || !IsAsciiAlpha(t[i]) || !IsAsciiAlpha(t[i + 1]) || AlnumBefore(t, i)) {
      continue;
    }
    std::string compact;
    std::vector<std::pair<size_t, size_t>> ends;  // (compact length, text end) at group ends
    size_t p = i;
    // 34 characters is the longest IBAN the standard allows.
    while (p < t.size() && compact.size() < 34) {
      if (IsAsciiAlnum(t[p])) {
        compact.push_back(upper(t[p]));
        ++p;
        // Only the end of a group can be the end of an IBAN, so each one is noted as a candidate.
        if (p >= t.size() || !IsAsciiAlnum(t[p])) {
          ends.emplace_back(compact.size(), p);
        }
      } else if (t[p] == ' ' && p + 1 < t.size() && IsAsciiAlnum(t[p + 1]) && !compact.empty()) {
        ++p;
      } else {
        break;
      }
    }
    if (compact.size() == 34 && p < t.size() && IsAsciiAlnum(t[p - 1])) {
      ends.emplace_back(compact.size(), p);
    }
    // Words after the IBAN look like more groups, so the ends are tried from the longest down. A
    // French IBAN followed by " pour" has ends at 27 and 31 characters: 31 fails on the length for
    // FR and 27 is then checked.
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      auto [len, end] = *it;
      if (len < 15 || AlnumAt(t, end)) {
        continue;
      }
      if (ValidIBAN(std::string_view(compact).substr(0, len))) {
        out.push_back(
            {"IBAN", static_cast<uint32_t>(i), static_cast<uint32_t>(end), 0.99f, kPattern});
        // i stays put when no end validates, so a later group may still start an IBAN.
        i = end - 1;
        break;
      }
    }
  }
}

// Whether `d` has the length of a card of the network its prefix names
// (Visa 13/16/19, Mastercard 16, Amex 15, Discover/JCB/UnionPay 16-19,
// Diners 14-19).
bool KnownIssuer(std::string_view d) {
  // Value of the first n digits. Reads d without a bounds check: the caller must pass at least
  // four characters, all digits.
  auto num = [&](size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      v = v * 10 + (d[k] - '0');
    }
    return v;
  };
  const size_t n = d.size();
  if (d[0] == '4') {
    return n == 13 || n == 16 || n == 19;
  }
  int two = num(2);
  int three = num(3);
  int four = num(4);
  if ((two >= 51 && two <= 55) || (four >= 2221 && four <= 2720)) {
    return n == 16;
  }
  if (two == 34 || two == 37) {
    return n == 15;
  }
  if (four == 6011 || two == 65 || (three >= 644 && three <= 649) ||
      (four >= 3528 && four <= 3589) || two == 62) {
    // No upper bound is needed, because FindCards reads at most 19 digits.
    return n >= 16;
  }
  if (two == 36 || two == 38 || (three >= 300 && three <= 305)) {
    return n >= 14;
  }
  return false;
}

// Groupings cards are printed with: fours (the last group shorter), or
// 4-6-5 (Amex) and 4-6-4 (Diners).
bool CardGrouping(const std::vector<size_t>& groups) {
  // One group means the digits were written without separators.
  if (groups.size() == 1) {
    return true;
  }
  if (groups == std::vector<size_t>{4, 6, 5} || groups == std::vector<size_t>{4, 6, 4}) {
    return true;
  }
  // Every group but the last must be a four. 16 digits as 4-4-4-4, 19 as 4-4-4-4-3 and 13 as
  // 4-4-4-1 all pass.
  for (size_t k = 0; k + 1 < groups.size(); ++k) {
    if (groups[k] != 4) {
      return false;
    }
  }
  return groups.back() >= 1 && groups.back() <= 4;
}

void FindCards(std::string_view t, std::vector<Found>& out) {
  for (size_t i = 0; i < t.size(); ++i) {
    i = NextDigit(t, i);
    if (i == t.size()) {
      break;
    }
    // A digit after a dot or comma belongs to a decimal or a grouped amount, not to the start of a
    // card.
    if (AlnumBefore(t, i) || (i > 0 && (t[i - 1] == '.' || t[i - 1] == ','))) {
      continue;
    }
    std::string digits;
    std::vector<size_t> groups;
    char sep = 0;
    size_t p = i;
    // t[i] is a digit, so the loop moves e past i at least once and the e - 1 at the bottom cannot
    // step back.
    size_t e = i;
    // Spaces or dashes only, used consistently.
    while (p < t.size() && digits.size() < 19) {
      if (IsDigit(t[p])) {
        // The first digit of the run, or one that follows a separator, opens a new group.
        if (p == i || !IsDigit(t[p - 1])) {
          groups.push_back(0);
        }
        digits.push_back(t[p]);
        ++groups.back();
        e = ++p;
      } else if ((t[p] == ' ' || t[p] == '-') && (sep == 0 || sep == t[p]) && p + 1 < t.size() &&
                 IsDigit(t[p + 1])) {
        // Fixed by the first separator: "4111 1111-1111" stops at the dash.
        sep = t[p];
        ++p;
      } else {
        break;
      }
    }
    // The whole run only: a card is never a part of a longer number.
    bool more = AlnumAt(t, e) || (sep != 0 && e + 1 < t.size() && t[e] == sep && IsDigit(t[e + 1]));
    std::string_view d = digits;
    // The length test must come first, since KnownIssuer reads the first four digits without
    // checking. The Luhn sum alone lets one random number in ten through, so grouping, issuer and
    // length have to agree as well.
    if (!more && d.size() >= 13 && CardGrouping(groups) &&
        !std::all_of(d.begin(), d.end(), [&](char x) { return x == d[0]; }) && KnownIssuer(d) &&
        ValidLuhn(d)) {
      out.push_back(
          {"CREDIT_CARD", static_cast<uint32_t>(i), static_cast<uint32_t>(e), 0.99f, kPattern});
    }
    // A card never starts inside this run.
    i = e - 1;
  }
}

// NIR: sex, year, month, department (2A/2B for Corsica), commune, order,
// key; 15 characters, optionally grouped by single spaces.
void FindNIRs(std::string_view t, std::vector<Found>& out) {
  for (size_t i = 0; i < t.size(); ++i) {
    i = NextDigit(t, i);
    if (i == t.size()) {
      break;
    }
    // The same first digits that ValidNIR accepts, tested here to skip most numbers early.
    if (!(t[i] == '1' || t[i] == '2' || t[i] == '3' || t[i] == '4' || t[i] == '7' || t[i] == '8') ||
        AlnumBefore(t, i)) {
      continue;
    }
    std::string compact;
    size_t p = i;
    size_t e = i;
    while (p < t.size() && compact.size() < 15) {
      char c = t[p];
      // The seventh character may be a letter only after a '2', for the departments 2A and 2B.
      // Lower case is accepted and raised, because ValidNIR knows only capitals.
      bool corsica = compact.size() == 6 && (c == 'A' || c == 'B' || c == 'a' || c == 'b') &&
                     compact[5] == '2';
      if (IsDigit(c) || corsica) {
        compact.push_back(upper(c));
        e = ++p;
      } else if (c == ' ' && !compact.empty() && p + 1 < t.size() &&
                 (IsDigit(t[p + 1]) || (compact.size() == 6 && compact[5] == '2'))) {
        // e is not moved, so a space skipped just before the run ends stays out of the span.
        ++p;
      } else {
        break;
      }
    }
    // A sixteenth digit directly behind means a longer number, which is not a NIR.
    if (compact.size() != 15 || AlnumAt(t, e)) {
      continue;
    }
    if (ValidNIR(compact)) {
      out.push_back(
          {"FR_SSN", static_cast<uint32_t>(i), static_cast<uint32_t>(e), 0.99f, kPattern});
      // Only a valid number is skipped whole; after a refusal a later group may still open one.
      i = e - 1;
    }
  }
}

// --- gazetteers ---------------------------------------------------------------

struct Word {
  // Byte offsets into the text, with end one past the last byte.
  size_t start;
  size_t end;
};

// ASCII bytes by kind, for the word splitter's fast paths: letters, and
// what is neither a letter nor the start of a multi-byte character.
struct AsciiKinds {
  bool letter[256] = {};
  bool other[256] = {};
  // Bytes from 0x80 up stay false in both tables, so they leave both fast loops and reach
  // LetterLen.
  constexpr AsciiKinds() {
    for (int c = 0; c < 0x80; ++c) {
      letter[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      other[c] = !letter[c];
    }
  }
};
constexpr AsciiKinds kAscii;

// Words: runs of letters, with inner hyphens ("Jean-Pierre", "Saint-Étienne").
std::vector<Word> words(std::string_view t) {
  std::vector<Word> out;
  // A guess of one word per six bytes, to avoid most regrowth; being wrong costs only time.
  out.reserve(t.size() / 6 + 1);
  const size_t size = t.size();
  size_t i = 0;
  while (i < size) {
    // Spaces and punctuation, then the word's ASCII letters, a byte
    // each; LetterLen decides the rest.
    while (i < size && kAscii.other[u8(t[i])]) {
      ++i;
    }
    if (i == size) {
      break;
    }
    size_t n = LetterLen(t, i);
    if (n == 0) {
      // Steps one byte even inside a multi-byte sign such as "«": its continuation bytes also give
      // 0 and are passed one by one.
      ++i;
      continue;
    }
    size_t s = i;
    i += n;
    while (i < size) {
      while (i < size && kAscii.letter[u8(t[i])]) {
        ++i;
      }
      if (i == size) {
        break;
      }
      size_t m = LetterLen(t, i);
      if (m > 0) {
        // A hyphen is taken only with a letter behind it, so a word never ends in one. An
        // apostrophe or digit ends the word: "d'Épargne" gives "d" and "Épargne".
        i += m;
      } else if (t[i] == '-' && LetterLen(t, i + 1) > 0) {
        ++i;
      } else {
        break;
      }
    }
    out.push_back({s, i});
  }
  return out;
}

// What turns most words away before any hashing (most words of a text are
// in none of the sets): a word can only be a member if some member has its
// first byte and its length, 31 standing for 31 and more.
class LengthFilter {
 public:
  // w must not be empty, as front() is read.
  void Add(std::string_view w) { bits_[u8(w.front())] |= Bit(w.size()); }
  bool MayHold(std::string_view w) const {
    return !w.empty() && (bits_[u8(w.front())] & Bit(w.size())) != 0;
  }

 private:
  // Lengths are in bytes, not letters: "Zoé" has length 4. The filter may let a non-member through
  // but never turns a member away, so a hit still needs the real lookup.
  static uint32_t Bit(size_t n) { return uint32_t{1} << std::min<size_t>(n, 31); }
  uint32_t bits_[256] = {};
};

class WordSet {
 public:
  // The views are stored without copying the characters, so the words must outlive the set; the
  // lists here are string literals.
  WordSet(std::initializer_list<std::string_view> words) : set_(words) {
    for (std::string_view w : set_) {
      filter_.Add(w);
    }
  }
  size_t count(std::string_view w) const { return filter_.MayHold(w) ? set_.count(w) : 0; }

 private:
  std::unordered_set<std::string_view> set_;
  LengthFilter filter_;
};

const WordSet& firstNames() {
  static const WordSet k = {
      "Adam",      "Adèle",      "Adrien",    "Agathe",    "Agnès",      "Alain",     "Albert",
      "Alexandre", "Alexandra",  "Alexis",    "Alice",     "Aline",      "Amélie",    "Anaïs",
      "André",     "Andrée",     "Anne",      "Annie",     "Antoine",    "Arnaud",    "Arthur",
      "Aurélie",   "Aurélien",   "Baptiste",  "Benjamin",  "Benoît",     "Bernard",   "Bertrand",
      "Brigitte",  "Bruno",      "Camille",   "Caroline",  "Catherine",  "Cécile",    "Céline",
      "Chantal",   "Charles",    "Charlotte", "Chloé",     "Christian",  "Christine", "Christophe",
      "Claire",    "Claude",     "Clément",   "Colette",   "Corinne",    "Damien",    "Daniel",
      "Danielle",  "David",      "Denis",     "Denise",    "Didier",     "Dominique", "Édouard",
      "Élise",     "Élodie",     "Émilie",    "Emma",      "Emmanuel",   "Éric",      "Estelle",
      "Étienne",   "Eugénie",    "Éva",       "Fabien",    "Fabrice",    "Fanny",     "Florence",
      "Florian",   "Françoise",  "François",  "Frédéric",  "Gabriel",    "Gaël",      "Geneviève",
      "Georges",   "Gérard",     "Gilles",    "Guillaume", "Guy",        "Hélène",    "Henri",
      "Hervé",     "Hugo",       "Inès",      "Isabelle",  "Jacqueline", "Jacques",   "Jean",
      "Jeanne",    "Jérôme",     "Joël",      "Josette",   "Joseph",     "Julie",     "Julien",
      "Juliette",  "Karim",      "Karine",    "Laetitia",  "Laura",      "Laurence",  "Laurent",
      "Léa",       "Léo",        "Léon",      "Lina",      "Lise",       "Louis",     "Louise",
      "Luc",       "Lucas",      "Lucie",     "Madeleine", "Manon",      "Marc",      "Marcel",
      "Margaux",   "Marguerite", "Maria",     "Marie",     "Marine",     "Martine",   "Mathieu",
      "Mathilde",  "Matthieu",   "Maxime",    "Mélanie",   "Michel",     "Michèle",   "Mickaël",
      "Monique",   "Mohamed",    "Nadia",     "Nathalie",  "Nicolas",    "Nicole",    "Noémie",
      "Olivier",   "Pascal",     "Pascale",   "Patrick",   "Patricia",   "Paul",      "Pauline",
      "Philippe",  "Pierre",     "Quentin",   "Raphaël",   "Raymond",    "Régis",     "Rémi",
      "René",      "Richard",    "Robert",    "Romain",    "Sabine",     "Samuel",    "Sandrine",
      "Sarah",     "Sébastien",  "Serge",     "Simon",     "Simone",     "Sophie",    "Stéphane",
      "Stéphanie", "Suzanne",    "Sylvain",   "Sylvie",    "Thérèse",    "Thierry",   "Thomas",
      "Valérie",   "Vincent",    "Virginie",  "Xavier",    "Yann",       "Yannick",   "Yves",
      "Yvette",    "Yvonne",     "Zoé",
  };
  return k;
}

// Courtesy and professional titles that introduce a surname.
const WordSet& titles() {
  static const WordSet k = {
      "M",        "Mme",    "Mlle",         "Dr",      "Pr",         "Me",
      "Monsieur", "Madame", "Mademoiselle", "Docteur", "Professeur", "Maître",
  };
  return k;
}

// Capitalised words that are not surnames.
const WordSet& notSurnames() {
  static const WordSet k = {
      "Le",       "La",           "Les",    "De",       "Du",           "Des",       "Et",
      "Ou",       "Un",           "Une",    "Je",       "Il",           "Elle",      "Nous",
      "Vous",     "Ils",          "Elles",  "On",       "Ce",           "Cette",     "Bonjour",
      "Merci",    "Cordialement", "Madame", "Monsieur", "Mademoiselle", "Cher",      "Chère",
      "Docteur",  "Pour",         "Avec",   "Dans",     "Sur",          "Par",       "En",
      "Au",       "Aux",          "Mais",   "Donc",     "Lundi",        "Mardi",     "Mercredi",
      "Jeudi",    "Vendredi",     "Samedi", "Dimanche", "Janvier",      "Février",   "Mars",
      "Avril",    "Mai",          "Juin",   "Juillet",  "Août",         "Septembre", "Octobre",
      "Novembre", "Décembre",     "Si",     "Car",      "Voici",        "Est",       "A",
      "À",
  };
  return k;
}

// Multi-word names indexed by their first word.
struct Gazetteer {
  // Keyed by what the word splitter yields as a name's first word; the values are the full names.
  std::unordered_map<std::string_view, std::vector<std::string_view>> names;
  LengthFilter first_words;
};

Gazetteer index(std::initializer_list<std::string_view> names) {
  Gazetteer g;
  for (std::string_view n : names) {
    size_t cut = 0;
    // Cuts where words() would: at a space or an apostrophe, but not at a hyphen. "L'Oréal" is
    // filed under "L", "Saint-Malo" under its whole name. If the two ever differ, such names are
    // no longer found.
    while (cut < n.size() && n[cut] != ' ' && n[cut] != '\'') {
      ++cut;
    }
    g.names[n.substr(0, cut)].push_back(n);
    g.first_words.Add(n.substr(0, cut));
  }
  for (auto& [k, v] : g.names) {
    // Longest first, so "Le Havre" is tried before "Le".
    std::sort(v.begin(), v.end(), [](auto a, auto b) { return a.size() > b.size(); });
  }
  return g;
}

const Gazetteer& locations() {
  static const Gazetteer k = index({
      "Paris",
      "Lyon",
      "Marseille",
      "Toulouse",
      "Nice",
      "Nantes",
      "Strasbourg",
      "Montpellier",
      "Bordeaux",
      "Lille",
      "Rennes",
      "Reims",
      "Le Havre",
      "Saint-Étienne",
      "Toulon",
      "Grenoble",
      "Dijon",
      "Angers",
      "Nîmes",
      "Villeurbanne",
      "Clermont-Ferrand",
      "Aix-en-Provence",
      "Brest",
      "Tours",
      "Amiens",
      "Limoges",
      "Annecy",
      "Perpignan",
      "Metz",
      "Besançon",
      "Orléans",
      "Rouen",
      "Mulhouse",
      "Caen",
      "Nancy",
      "Avignon",
      "Poitiers",
      "La Rochelle",
      "Bayonne",
      "Pau",
      "Ajaccio",
      "Bastia",
      "Versailles",
      "Boulogne-Billancourt",
      "Saint-Denis",
      "Montreuil",
      "Argenteuil",
      "Créteil",
      "Nanterre",
      "Vincennes",
      "Neuilly-sur-Seine",
      "Cergy",
      "Évry",
      "Colmar",
      "Quimper",
      "Lorient",
      "Vannes",
      "Saint-Malo",
      "Chartres",
      "Troyes",
      "Valence",
      "Chambéry",
      "Cannes",
      "Antibes",
      "Calais",
      "Dunkerque",
      "Lens",
      "Arras",
      "Béziers",
      "Narbonne",
      "Carcassonne",
      "Albi",
      "Agen",
      "Périgueux",
      "Angoulême",
      "Niort",
      "Laval",
      "Le Mans",
      "Saint-Nazaire",
      "Cholet",
      "Bourges",
      "Nevers",
      "Auxerre",
      "Bretagne",
      "Normandie",
      "Occitanie",
      "Provence",
      "Alsace",
      "Lorraine",
      "Corse",
      "Île-de-France",
      "Auvergne",
      "Bourgogne",
      "Picardie",
      "Aquitaine",
      "Savoie",
      "Vendée",
      "Finistère",
      "Gironde",
      "Bruxelles",
      "Genève",
      "Lausanne",
      "Luxembourg",
      "Montréal",
  });
  return k;
}

const Gazetteer& organisations() {
  static const Gazetteer k = index({
      "BNP Paribas",
      "Société Générale",
      "Crédit Agricole",
      "Crédit Mutuel",
      "La Banque Postale",
      "Banque Populaire",
      "Caisse d'Épargne",
      "LCL",
      "La Poste",
      "SNCF",
      "RATP",
      "EDF",
      "Engie",
      "Bouygues Telecom",
      "Bouygues",
      "Airbus",
      "Renault",
      "Peugeot",
      "Stellantis",
      "TotalEnergies",
      "Carrefour",
      "Auchan",
      "Michelin",
      "L'Oréal",
      "Danone",
      "Sanofi",
      "AXA",
      "Allianz",
      "Thales",
      "Safran",
      "Capgemini",
      "Atos",
      "Dassault Systèmes",
      "Dassault",
      "Pôle emploi",
      "France Travail",
      "CPAM",
      "URSSAF",
      "AP-HP",
      "Assurance Maladie",
      "Doctolib",
      "Decathlon",
      "Leroy Merlin",
      "Veolia",
      "Vinci",
      "Saint-Gobain",
      "Alstom",
      "Orange Business",
      "Free Mobile",
      "Malakoff Humanis",
      "Harmonie Mutuelle",
      "MAIF",
      "MACIF",
      "Groupama",
      "Ostrane",
  });
  return k;
}

// Words that open an institution's name: "Hôpital Necker", "CHU de Nantes".
const WordSet& institutionHeads() {
  static const WordSet k = {
      "Hôpital", "Clinique", "CHU",       "CHR",     "Lycée",  "Collège", "Université",
      "Mairie",  "Institut", "Fondation", "Cabinet", "Banque", "Société", "Association",
  };
  return k;
}

bool IsCapitalised(std::string_view t, const Word& w) {
  // The length is in bytes, so a single "À" passes it with two and has to be in the list of
  // excluded words.
  return IsUpperAt(t, w.start) && w.end - w.start >= 2 &&
         !notSurnames().count(t.substr(w.start, w.end - w.start));
}

std::string_view text(std::string_view t, const Word& w) {
  return t.substr(w.start, w.end - w.start);
}

// Only spaces between two words.
bool spaced(std::string_view t, const Word& a, const Word& b) {
  // One or two spaces. The first test also keeps the unsigned subtraction from wrapping.
  if (b.start <= a.end || b.start - a.end > 2) {
    return false;
  }
  for (size_t i = a.end; i < b.start; ++i) {
    if (t[i] != ' ') {
      return false;
    }
  }
  return true;
}

bool IsFirstName(std::string_view w) {
  if (firstNames().count(w)) {
    return true;
  }
  // Compound first names: every part is one ("Jean-Pierre", "Marie-Claire").
  size_t dash = w.find('-');
  if (dash == std::string_view::npos) {
    return false;
  }
  size_t p = 0;
  // Ends with p at w.size() + 1, after the part behind the last hyphen has been looked up.
  while (p <= w.size()) {
    size_t q = w.find('-', p);
    if (q == std::string_view::npos) {
      q = w.size();
    }
    if (!firstNames().count(w.substr(p, q - p))) {
      return false;
    }
    p = q + 1;
  }
  return true;
}

// How many capitalised words (up to `max`) follow word k, joined by spaces.
size_t SurnameWords(std::string_view t, const std::vector<Word>& ws, size_t k, size_t max) {
  size_t n = 0;
  // k + n is the last word accepted so far, so each new word is tied to its direct neighbour. A
  // comma, a line break or a lower-case word ends the name.
  while (n < max && k + n + 1 < ws.size() && spaced(t, ws[k + n], ws[k + n + 1]) &&
         IsCapitalised(t, ws[k + n + 1])) {
    ++n;
  }
  return n;
}

void FindNames(std::string_view t, const std::vector<Word>& ws, std::vector<Found>& out) {
  for (size_t k = 0; k < ws.size(); ++k) {
    std::string_view w = text(t, ws[k]);
    if (titles().count(w)) {
      // "M." needs its dot; the others may have one ("Dr.").
      size_t after = ws[k].end;
      if (w == "M" && (after >= t.size() || t[after] != '.')) {
        continue;
      }
      if (k + 1 >= ws.size()) {
        continue;
      }
      const Word& next = ws[k + 1];
      // Starts after the optional dot, so the one or two spaces that must follow are counted from
      // there: "Dr Martin" and "Dr. Martin" both pass, "Dr.Martin" does not.
      size_t gap_start = after < t.size() && t[after] == '.' ? after + 1 : after;
      bool gap_ok = next.start > gap_start && next.start - gap_start <= 2;
      for (size_t i = gap_start; gap_ok && i < next.start; ++i) {
        gap_ok = t[i] == ' ';
      }
      if (!gap_ok || !IsCapitalised(t, next)) {
        continue;
      }
      size_t last = k + 1;
      // After a first name up to two surnames may follow. Without one, the word is itself taken as
      // the surname and one more is allowed.
      if (IsFirstName(text(t, next))) {
        last += SurnameWords(t, ws, k + 1, 2);
      } else {
        last += SurnameWords(t, ws, k + 1, 1);
      }
      // The span starts at the name, so the title stays readable in the anonymised text.
      out.push_back({"PERSON", static_cast<uint32_t>(next.start),
                     static_cast<uint32_t>(ws[last].end), 0.9f, kNER});
      // The words of this name are used up; otherwise its first name would be reported a second
      // time on its own.
      k = last;
      continue;
    }
    if (!IsUpperAt(t, ws[k].start) || !IsFirstName(w)) {
      continue;
    }
    // Without a title the first name has to come from the list, as nothing else marks the start of
    // a person's name.
    size_t n = SurnameWords(t, ws, k, 2);
    if (n == 0) {
      // A first name alone says less about who it is.
      out.push_back({"PERSON", static_cast<uint32_t>(ws[k].start), static_cast<uint32_t>(ws[k].end),
                     0.7f, kNER});
      continue;
    }
    out.push_back({"PERSON", static_cast<uint32_t>(ws[k].start),
                   static_cast<uint32_t>(ws[k + n].end), 0.92f, kNER});
    k += n;
  }
}

// A gazetteer name starting at word k, matched on the text itself.
size_t MatchName(std::string_view t, const Gazetteer& g, const Word& w) {
  const std::string_view first = text(t, w);
  if (!g.first_words.MayHold(first)) {
    return 0;
  }
  auto it = g.names.find(first);
  if (it == g.names.end()) {
    return 0;
  }
  for (std::string_view name : it->second) {
    // Compares with the text rather than word by word, so spaces, hyphens, accents and apostrophes
    // must match exactly. The longest name comes first: "Bouygues Telecom" is tried before
    // "Bouygues". The test behind it stops "Free Mobile" from matching in "Free Mobiles".
    if (t.compare(w.start, name.size(), name) == 0 && !AlnumAt(t, w.start + name.size())) {
      return name.size();
    }
  }
  return 0;
}

// The first word up to an apostrophe ("Caisse d'Épargne" is indexed under "Caisse").
void FindPlacesAndOrgs(std::string_view t, const std::vector<Word>& ws, std::vector<Found>& out) {
  for (size_t k = 0; k < ws.size(); ++k) {
    const Word& w = ws[k];
    // A word may start right after a digit, since digits are not letters to the splitter; such a
    // word is not a name.
    if (!IsUpperAt(t, w.start) || AlnumBefore(t, w.start)) {
      continue;
    }
    // k is not moved on after a hit, so names may be found inside names. "La Banque Postale" also
    // yields "Banque Postale" through the head word "Banque", and Detect keeps the longer one.
    if (size_t n = MatchName(t, organisations(), w)) {
      out.push_back({"ORGANIZATION", static_cast<uint32_t>(w.start),
                     static_cast<uint32_t>(w.start + n), 0.9f, kNER});
    }
    if (institutionHeads().count(text(t, w)) && k + 1 < ws.size()) {
      // Head, optional "de", "du", "des", "de la", "d'", then capitalised words.
      size_t j = k + 1;
      std::string_view nw = text(t, ws[j]);
      // "d'" reaches this point as the word "d", its apostrophe being a word break. Each step
      // forward checks that a word is left.
      if ((nw == "de" || nw == "du" || nw == "des" || nw == "d") && j + 1 < ws.size()) {
        ++j;
        if (text(t, ws[j]) == "la" && j + 1 < ws.size()) {
          ++j;
        }
      }
      if (ws[j].start - ws[j - 1].end <= 2 && IsUpperAt(t, ws[j].start)) {
        size_t last = j;
        // Up to two more capitalised words after the first. In "CHU de Nantes" j is on "Nantes"
        // and nothing follows, so the span is the whole phrase; it later wins over the LOCATION
        // "Nantes" by its length.
        while (last + 1 < ws.size() && spaced(t, ws[last], ws[last + 1]) &&
               IsCapitalised(t, ws[last + 1]) && last - j < 2) {
          ++last;
        }
        out.push_back({"ORGANIZATION", static_cast<uint32_t>(w.start),
                       static_cast<uint32_t>(ws[last].end), 0.9f, kNER});
      }
    }
    if (size_t n = MatchName(t, locations(), w)) {
      out.push_back({"LOCATION", static_cast<uint32_t>(w.start), static_cast<uint32_t>(w.start + n),
                     0.88f, kNER});
    }
  }
}

// Street addresses: a number, a street type, then the street's name up to
// punctuation ("12 rue de la Paix", "3 bis avenue Foch").
void FindAddresses(std::string_view t, const std::vector<Word>& ws, std::vector<Found>& out) {
  static const WordSet kStreet = {
      "rue",   "avenue", "boulevard", "bd",      "place",   "allée", "chemin", "impasse",
      "quai",  "route",  "cours",     "square",  "passage", "Rue",   "Avenue", "Boulevard",
      "Place", "Allée",  "Chemin",    "Impasse", "Quai",    "Route",
  };
  for (size_t k = 0; k < ws.size(); ++k) {
    if (!kStreet.count(text(t, ws[k]))) {
      continue;
    }
    // The number before it, possibly with "bis" / "ter" and a comma.
    size_t s = ws[k].start;
    size_t p = s;
    while (p > 0 && t[p - 1] == ' ') {
      --p;
    }
    // Steps over "bis" or "ter" to reach the digits before it, with or without a space: "3 bis
    // avenue" and "3bis avenue".
    if (k > 0 && (text(t, ws[k - 1]) == "bis" || text(t, ws[k - 1]) == "ter") &&
        ws[k - 1].end == p) {
      p = ws[k - 1].start;
      while (p > 0 && t[p - 1] == ' ') {
        --p;
      }
    }
    if (p > 0 && t[p - 1] == ',') {
      --p;
    }
    size_t n = p;
    // House numbers have at most four digits. For "12345 rue" this takes 2345, and the digit
    // before it makes AlnumBefore refuse the match.
    while (n > 0 && IsDigit(t[n - 1]) && p - n < 4) {
      --n;
    }
    if (n == p || AlnumBefore(t, n)) {
      continue;
    }
    // The street's name: following words joined by spaces or apostrophes.
    size_t last = k;
    // At most five words after the street type, so a sentence running on does not get swallowed.
    while (last + 1 < ws.size() && last - k < 5) {
      const Word& a = ws[last];
      const Word& b = ws[last + 1];
      std::string_view gap = t.substr(a.end, b.start - a.end);
      // The gap must be a single space or an apostrophe, straight or curly (E2 80 99).
      // Punctuation, digits or a line break end the name.
      if (gap != " " && gap != "'" && gap != "\xE2\x80\x99") {
        break;
      }
      ++last;
      // Lower-case words are passed over, and the first run of capitalised words ends the name.
      // "12 rue de la Paix" takes "de", "la" and "Paix", then stops unless another capitalised
      // word follows after one space.
      if (IsUpperAt(t, b.start) &&
          !(last + 1 < ws.size() && t.substr(b.end, ws[last + 1].start - b.end) == " " &&
            IsUpperAt(t, ws[last + 1].start))) {
        break;
      }
    }
    // A name that ends without a capital, as in "12 rue de la gare", is not reported.
    if (last == k || !IsUpperAt(t, ws[last].start)) {
      continue;
    }
    out.push_back(
        {"LOCATION", static_cast<uint32_t>(n), static_cast<uint32_t>(ws[last].end), 0.9f, kNER});
    k = last;
  }
}

}  // namespace

// Expects the compact form without spaces, in either case.
bool ValidIBAN(std::string_view s) {
  if (s.size() < 15 || s.size() > 34 || !IsAsciiAlpha(s[0]) || !IsAsciiAlpha(s[1]) ||
      !IsDigit(s[2]) || !IsDigit(s[3])) {
    return false;
  }
  char cc[2] = {upper(s[0]), upper(s[1])};
  int want = IbanLength(std::string_view(cc, 2));
  if (want != 0 && static_cast<int>(s.size()) != want) {
    return false;
  }
  // Rotate the first four characters to the end; letters count 10-35.
  unsigned mod = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    // Reads the string as if its first four characters stood at the end. With 27 characters, k =
    // 22 reads the last one and k = 23 comes back to the first.
    char c = upper(s[(k + 4) % s.size()]);
    if (IsDigit(c)) {
      mod = (mod * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      // A letter stands for two decimal digits, hence the factor 100. With a remainder of 3, 'F'
      // (15) gives 315 % 97 = 24. Reducing at every step keeps the value below 10,000 however long
      // the IBAN is.
      mod = (mod * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return mod == 1;
}

bool ValidLuhn(std::string_view d) {
  if (d.empty()) {
    return false;
  }
  int sum = 0;
  bool dbl = false;
  // Goes from the right, where the check digit counts once, and doubles every second digit. "18"
  // gives 8 + 2 = 10 and is valid. The decrement sits in the condition because k is unsigned and
  // could not go below 0.
  for (size_t k = d.size(); k-- > 0;) {
    if (!IsDigit(d[k])) {
      return false;
    }
    int v = d[k] - '0';
    if (dbl) {
      v *= 2;
      // Subtracting 9 equals adding the two digits of the product: 7 doubled is 14, which becomes
      // 5.
      if (v > 9) {
        v -= 9;
      }
    }
    sum += v;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

bool ValidNIR(std::string_view s) {
  if (s.size() != 15) {
    return false;
  }
  for (size_t k = 0; k < 15; ++k) {
    // The one place where a letter may stand. Everything else must be a digit, which the
    // arithmetic below takes for granted.
    if (k == 6 && (s[5] == '2') && (s[6] == 'A' || s[6] == 'B')) {
      continue;
    }
    if (!IsDigit(s[k])) {
      return false;
    }
  }
  const char sex = s[0];
  if (!(sex == '1' || sex == '2' || sex == '3' || sex == '4' || sex == '7' || sex == '8')) {
    return false;
  }
  int month = (s[3] - '0') * 10 + (s[4] - '0');
  // Besides 1 to 12, the values 20 to 42 and from 50 up are accepted in the month field.
  if (!((month >= 1 && month <= 12) || (month >= 20 && month <= 42) || month >= 50)) {
    return false;
  }
  // Corsica: 2A counts as 19, 2B as 18 for the key.
  std::string body(s.substr(0, 13));
  // Both characters of the department are replaced, so body holds 13 digits when it is read as a
  // number. The key is computed from the changed number, not from the text.
  if (body[6] == 'A') {
    body[5] = '1';
    body[6] = '9';
  } else if (body[6] == 'B') {
    body[5] = '1';
    body[6] = '8';
  }
  if (body.substr(5, 2) == "00") {
    return false;
  }
  uint64_t n = 0;
  for (char c : body) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  int key = (s[13] - '0') * 10 + (s[14] - '0');
  // The result lies between 1 and 97: a remainder of 50 gives key 47, and a remainder of 0 gives
  // 97. Keys 00, 98 and 99 can therefore never match.
  return key == static_cast<int>(97 - n % 97);
}

std::vector<Found> Detect(std::string_view t, const DetectOptions& options) {
  // The order of the calls matters only between candidates of equal length and confidence, where
  // the stable sort keeps the earlier one in front.
  std::vector<Found> all;
  FindEmails(t, all);
  FindIBANs(t, all);
  // NIRs before cards: on a tie their mod-97 key beats the Luhn digit.
  FindNIRs(t, all);
  FindCards(t, all);
  FindPhones(t, all);
  FindIntlPhones(t, all);
  if (options.enable_ner) {
    // Split once and shared by the three rules below, whose word indexes all refer to this list.
    std::vector<Word> ws = words(t);
    FindNames(t, ws, all);
    FindPlacesAndOrgs(t, ws, all);
    FindAddresses(t, ws, all);
  }
  // Below the threshold first, so a weak long candidate cannot hide a
  // strong short one.
  std::erase_if(all, [&](const Found& f) { return f.confidence < options.confidence_threshold; });
  // Longest first, because a long match explains more of the text: card-like digits inside an IBAN
  // lose to the IBAN around them. Confidence decides only between equal lengths.
  std::stable_sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    uint32_t la = a.end - a.start;
    uint32_t lb = b.end - b.start;
    if (la != lb) {
      return la > lb;
    }
    return a.confidence > b.confidence;
  });
  std::vector<Found> kept;
  for (const Found& f : all) {
    // Ends are exclusive, so two spans that merely touch do not overlap and both stay.
    bool overlaps = std::any_of(kept.begin(), kept.end(),
                                [&](const Found& k) { return f.start < k.end && k.start < f.end; });
    if (!overlaps) {
      kept.push_back(f);
    }
  }
  // Back to text order. Together with the overlap test this gives the sorted, disjoint spans
  // Analyze needs to copy the text in one pass.
  std::sort(kept.begin(), kept.end(),
            [](const Found& a, const Found& b) { return a.start < b.start; });
  return kept;
}

}  // namespace ostrane::piiservice
