/*
 * Holds the text-level parts of HTTP handling: byte classes for tokens and field values,
 * percent-decoding, the header list and query lookup. A header list is a vector of views whose
 * copied text sits in a chain of heap blocks, newest first. Add and Set take space through Room,
 * which moves a cursor in the newest block or chains a new one, so the vector may reallocate while
 * the text stays put. Removing a field drops its views and leaves the bytes in their block until
 * the list is cleared or destroyed. QueryValue relies on PercentDecode and decodes a key before
 * comparing it.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/hex.h"
#include "platform/http/percent.h"

namespace ostrane::platform::http {

namespace {

inline char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) {
    t[c] = true;
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = true;
    t[c - 'a' + 'A'] = true;
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kToken = MakeTokenTable();

}  // namespace

// Plain char may be signed; without the cast a byte such as 0x80 could index before the table.
bool IsTokenChar(char c) { return kToken[static_cast<unsigned char>(c)]; }

bool IsToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!kToken[static_cast<unsigned char>(c)]) {
      return false;
    }
  }
  return true;
}

// Sixteen bytes at a time where SSE2 is there: a bearer token is most of a
// request's head.
bool IsFieldValue(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i ctl_max = _mm_set1_epi8(0x1f);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 has no unsigned byte compare, hence the minimum: 0x09 stays 0x09 and equals v, while
    // 0x80 becomes 0x1f and does not, so obs-text passes.
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl_max), v);  // v <= 0x1f, unsigned
    __m128i bad =
        _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(v, tab), ctl), _mm_cmpeq_epi8(v, del));
    if (_mm_movemask_epi8(bad) != 0) {
      return false;
    }
  }
#endif
  // Takes the tail after the vector loop, or the whole string without SSE2: of 40 bytes, 32 go
  // above and 8 here.
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// Both pointers must have n readable bytes, which the size check in EqualsIgnoreCase ensures. Only
// ASCII letters are folded; other bytes must match exactly.
bool detail::EqualsIgnoreCaseSameSize(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". On false, out holds what was
// decoded before the bad escape. It is cleared first, so in must not point into it.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: for "%4" the test is 0 + 2 >= 2, which fails the input before
      // a read past its end.
      if (i + 2 >= in.size()) {
        return false;
      }
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Head of one heap allocation; the text bytes follow directly behind it, and data() finds them by
// stepping over the struct.
struct Headers::Block {
  Block* next;
  size_t size;
  size_t used;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {
// The first block holds a short list whole (an upstream request's or
// answer's); later ones at least double.
constexpr size_t kFirstBlock = 128;
}  // namespace

Headers::Headers(const Headers& other) { *this = other; }

// The copy is deep even for fields added with AddStatic. Reserving the summed text up front lets
// every Add below fit in one block.
Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    Clear();
    size_t bytes = 0;
    for (const auto& [k, v] : other.fields_) {
      bytes += k.size() + v.size();
    }
    Reserve(other.fields_.size(), bytes);
    for (const auto& [k, v] : other.fields_) {
      Add(k, v);
    }
  }
  return *this;
}

// Takes over the block chain by pointer, so views into the other list's text stay valid and now
// depend on this one. Nulling the source pointer keeps both destructors from freeing the same
// blocks.
Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    FreeBlocks();
    fields_ = std::move(other.fields_);
    blocks_ = std::exchange(other.blocks_, nullptr);
  }
  return *this;
}

void Headers::FreeBlocks() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

void Headers::Clear() {
  fields_.clear();
  // The newest block is kept for what comes next.
  if (blocks_ != nullptr) {
    Block* keep = blocks_;
    // The kept block is unlinked before FreeBlocks walks the rest, then becomes the sole block
    // with its cursor at zero. Views taken earlier must be dropped, as later additions overwrite
    // those bytes.
    blocks_ = keep->next;
    FreeBlocks();
    keep->next = nullptr;
    keep->used = 0;
    blocks_ = keep;
  }
}

void Headers::AddBlock(size_t size) {
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + size));
  b->next = blocks_;
  b->size = size;
  b->used = 0;
  blocks_ = b;
}

// Looks at the newest block alone; space left in older ones stays unused. A list without blocks
// asking for 10 bytes gets a 128-byte block; if 50 are wanted later and 20 are left, the next
// holds max(50, 256) = 256.
char* Headers::Room(size_t n) {
  if (blocks_ == nullptr || blocks_->size - blocks_->used < n) {
    AddBlock(std::max(n, blocks_ == nullptr ? kFirstBlock : 2 * blocks_->size));
  }
  char* p = blocks_->data() + blocks_->used;
  blocks_->used += n;
  return p;
}

std::string_view Headers::Store(std::string_view s) {
  if (s.empty()) {
    return {};
  }
  char* p = Room(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void Headers::Reserve(size_t n, size_t bytes) {
  fields_.reserve(n);
  if (bytes > 0 && (blocks_ == nullptr || blocks_->size - blocks_->used < bytes)) {
    AddBlock(std::max(bytes, kFirstBlock));
  }
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) {
      return v;
    }
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualsIgnoreCase(k, name)) {
      out.emplace_back(v);
    }
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // The value may be a view into this very list: Store writes to unused room and leaves the old
  // bytes alone, so the source stays intact.
  if (it->second != value) {
    it->second = Store(value);
  }
  // Drop the later duplicates, keeping the first field's position.
  auto rest = std::remove_if(std::next(it), fields_.end(),
                             [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  ReserveFirst();
  // One copy for both, the name and value side by side.
  char* p = Room(name.size() + value.size());
  if (!name.empty()) {
    std::memcpy(p, name.data(), name.size());
  }
  if (!value.empty()) {
    std::memcpy(p + name.size(), value.data(), value.size());
  }
  fields_.emplace_back(std::string_view(p, name.size()),
                       std::string_view(p + name.size(), value.size()));
}

void Headers::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  fields_.erase(rest, fields_.end());
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

std::string Request::QueryValue(std::string_view name) const {
  // Pairs separated by '&'; a pair holding ';' or a bad escape is skipped,
  // as form decoding does.
  std::string key;
  std::string value;
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    // Splits at the first '=', so "a=b=c" has the value "b=c"; without one the whole pair is the
    // key and the value is empty.
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!PercentDecode(raw_key, true, &key) || key != name) {
      continue;
    }
    if (!PercentDecode(raw_value, true, &value)) {
      continue;
    }
    return value;
  }
  // A missing parameter looks the same to the caller as one with an empty value.
  return {};
}

void WriteText(ResponseWriter& w, int status, std::string_view content_type,
               std::string_view body) {
  w.header().Set("Content-Type", content_type);
  // The status goes before the body, since a Write with none recorded implies 200.
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace ostrane::platform::http
