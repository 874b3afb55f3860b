#include "name_pattern.h"

#include <vector>

#include "name_rules.h"

namespace zipnt {

namespace {

// Sets *code_points to the code points of `text`, each folded as the platform's names compare.
// A byte that starts no valid UTF-8 sequence is one character of its own,
// 0x110000 + the byte, so that it matches only itself.
void characters(const std::string& text, std::vector<uint32_t>* code_points) {
  std::vector<uint32_t>& out = *code_points;
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1fu : len == 3 ? b & 0x0fu : b & 0x07u;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char c = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((c & 0xc0) != 0x80) {
        len = 0;
        break;
      }
      cp = cp << 6 | (c & 0x3fu);
    }
    if (len == 0) {
      out.push_back(0x110000u + b);
      ++i;
      continue;
    }
    out.push_back(fold_name_case(cp));
    i += len;
  }
}

const uint32_t kStar = '*', kAny = '?', kOpen = '[', kClose = ']';

// Where the set opening at p[at] ends (the index of its ']'), or 0 when it
// does not close.
size_t set_end(const std::vector<uint32_t>& p, size_t at) {
  size_t i = at + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == kClose) ++i;  // a ']' first is listed
  for (; i < p.size(); ++i)
    if (p[i] == kClose) return i;
  return 0;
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

// The classic matcher with one star remembered: on a mismatch after a
// star, the star takes one more character and matching resumes after it.
// Only the last star matters, which bounds the time by the two lengths.
bool matches(const std::string& pattern, const std::string& name) {
  // Kept from call to call, as the readers match every entry's name against
  // the same patterns: `p` holds the code points of `decoded`.
  thread_local std::string decoded;
  thread_local std::vector<uint32_t> p, n;
  if (pattern != decoded) {
    characters(pattern, &p);
    decoded = pattern;
  }
  characters(name, &n);
  size_t pi = 0, ni = 0, star = SIZE_MAX, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == kStar) {
      star = pi++;
      star_n = ni;
      continue;
    }
    if (pi < p.size()) {
      size_t end = p[pi] == kOpen ? set_end(p, pi) : 0;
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

}  // namespace zipnt
