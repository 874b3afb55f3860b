/*
 * Both public functions walk the text by index, and sequence_at judges what stands at each step: a
 * length to advance by, or 0 for a broken byte. printable copies or escapes what was found and
 * goes on, while valid_utf8 stops at the first 0.
 */
#include "printable.h"

#include <cstddef>
#include <cstdint>

namespace text {

namespace {

// The length of the valid UTF-8 sequence for a code point that starts
// text[i] (1 to 4), or 0 when none does.  *code gets the code point.
size_t sequence_at(const std::string& text, size_t i, uint32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  uint32_t c, least;
  if (lead < 0x80) return *code = lead, 1;
  // Leads 0xc0 and 0xc1 could begin only overlong forms, and those above 0xf4 only code points
  // past U+10FFFF, so they get no length.
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, c = lead & 0x1fu, least = 0x80;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, c = lead & 0x0fu, least = 0x800;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, c = lead & 0x07u, least = 0x10000;
  else return 0;
  // Needs i below text.size(), or the subtraction would wrap; the loops of both callers ensure it.
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    c = c << 6 | (byte(i + k) & 0x3fu);
  }
  // The lead byte alone does not rule these out: e0 80 af decodes to 0x2f, below the 0x800 that
  // three bytes require.
  if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *code = c;
  return length;
}

bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

void append_escaped(unsigned char byte, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 15];
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t length = sequence_at(text, i, &code);
    // The control c2 9b is escaped as a pair, but a cut-short e2 82 gives 0 twice and goes byte by
    // byte, so a valid character right after it is still found.
    if (length != 0 && !is_control(code)) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    // A control's bytes, or one byte that begins no valid sequence.
    for (const size_t end = i + (length != 0 ? length : 1); i < end; ++i)
      append_escaped(static_cast<unsigned char>(text[i]), &out);
  }
  return out;
}

bool valid_utf8(const std::string& text) {
  for (size_t i = 0, length = 0; i < text.size(); i += length) {
    uint32_t code = 0;
    length = sequence_at(text, i, &code);
    if (length == 0) return false;
  }
  return true;
}

}  // namespace text
