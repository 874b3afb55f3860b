#include "name_pattern.h"

#include <algorithm>
#include <vector>

#include "name_rules.h"

namespace zipnt {

namespace {

// The character of `text` (`size` bytes) at *i, folded as the platform's
// names compare; moves *i past it.  A byte that starts no valid UTF-8
// sequence is one character of its own, 0x110000 + the byte, so that it
// matches only itself.
uint32_t next_character(const unsigned char* text, size_t size, size_t* i) {
  const unsigned char b = text[*i];
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1fu : len == 3 ? b & 0x0fu : b & 0x07u;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = *i + k < size ? text[*i + k] : 0;
    if ((c & 0xc0) != 0x80) {
      len = 0;
      break;
    }
    cp = cp << 6 | (c & 0x3fu);
  }
  if (len == 0) {
    ++*i;
    return 0x110000u + b;
  }
  *i += len;
  return fold_name_case(cp);
}

// Sets *code_points to the characters of the `size` bytes at `text`.
void characters(const unsigned char* text, size_t size, std::vector<uint32_t>* code_points) {
  code_points->clear();
  for (size_t i = 0; i < size;) code_points->push_back(next_character(text, size, &i));
}

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

const uint32_t kStar = '*', kAny = '?', kOpen = '[', kClose = ']';

// Where each set of `p` ends: for a '[' at i, the index of its ']' (0 when
// it does not close), 0 for any other character.  Found in one pass from
// the end, each '[' then looking up the first ']' after its opening part,
// so that the time is the pattern's length whatever it holds (a name's
// match never looks for a set's end again).
std::vector<size_t> set_ends(const std::vector<uint32_t>& p) {
  std::vector<size_t> next_close(p.size() + 1, 0);  // the first ']' at or after i, 0 if none
  for (size_t i = p.size(); i-- > 0;) next_close[i] = p[i] == kClose ? i : next_close[i + 1];
  std::vector<size_t> ends(p.size(), 0);
  for (size_t at = 0; at < p.size(); ++at) {
    if (p[at] != kOpen) continue;
    size_t i = at + 1;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == kClose) ++i;  // a ']' first is listed
    ends[at] = next_close[std::min(i, p.size())];
  }
  return ends;
}

// Whether `c` is in the set p[at..end] (p[at] is '[', p[end] is ']').
bool in_set(const std::vector<uint32_t>& p, size_t at, size_t end, uint32_t c) {
  size_t i = at + 1;
  const bool negated = p[i] == '!' || p[i] == '^';
  if (negated) ++i;
  bool found = false;
  for (; i < end; ++i) {
    if (i + 2 < end && p[i + 1] == '-') {
      found = found || (p[i] <= c && c <= p[i + 2]);
      i += 2;
    } else {
      found = found || p[i] == c;
    }
  }
  return found != negated;
}

}  // namespace

bool is_pattern(const std::string& text) {
  return text.find_first_of("*?[") != std::string::npos;
}

NamePattern::NamePattern(const std::string& pattern)
    : text_(pattern), plain_(!is_pattern(pattern)) {
  if (plain_) return;
  characters(bytes(pattern.data()), pattern.size(), &p_);
  ends_ = set_ends(p_);
}

// Bytes alike decode alike, so characters are compared from the first byte
// that differs, or rather from just after the last ASCII byte before it:
// an ASCII byte is always a character of its own, so that a character
// starts there in both, and the characters before are alike.
bool NamePattern::matches_plain(const std::string& name_bytes) const {
  const unsigned char* name = bytes(name_bytes.data());
  const size_t size = name_bytes.size();
  const unsigned char* text = bytes(text_.data());
  const size_t text_size = text_.size();
  size_t d = 0;
  const size_t common = std::min(size, text_size);
  while (d < common && name[d] == text[d]) ++d;
  if (d == size && d == text_size) return true;
  while (d > 0 && text[d - 1] >= 0x80) --d;
  size_t ni = d, ti = d;
  while (ni < size && ti < text_size)
    if (next_character(name, size, &ni) != next_character(text, text_size, &ti)) return false;
  return ni == size && ti == text_size;
}

// The classic matcher with one star remembered: on a mismatch after a
// star, the star takes one more character and matching resumes after it.
// Only the last star matters, which bounds the time by the two lengths
// (a set costs its own length: its end is known from the start).
bool NamePattern::matches(const std::string& name) {
  if (plain_) return matches_plain(name);
  const std::vector<uint32_t>& p = p_;
  std::vector<uint32_t>& n = n_;
  characters(bytes(name.data()), name.size(), &n);
  size_t pi = 0, ni = 0, star = SIZE_MAX, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == kStar) {
      star = pi++;
      star_n = ni;
      continue;
    }
    if (pi < p.size()) {
      const size_t end = ends_[pi];
      bool one = end != 0 ? in_set(p, pi, end, n[ni]) : p[pi] == kAny || p[pi] == n[ni];
      if (one) {
        pi = end != 0 ? end + 1 : pi + 1;
        ++ni;
        continue;
      }
    }
    if (star == SIZE_MAX) return false;
    pi = star + 1;
    ni = ++star_n;
  }
  while (pi < p.size() && p[pi] == kStar) ++pi;
  return pi == p.size();
}

bool matches(const std::string& pattern, const std::string& name) {
  return NamePattern(pattern).matches(name);
}

}  // namespace zipnt
