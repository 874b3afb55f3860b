/*
 * Works out the different names that readers may see for one entry. unicode_path picks the UTF-8
 * name out of the extra field, from_cp437 converts the raw bytes through the table, and
 * names_as_read gathers these readings with the raw name into one sorted list. The caller passes
 * the result of unicode_path on to names_as_read.
 */
#include "entry_names.h"

#include <algorithm>

#include "crc32.h"
#include "little_endian.h"
#include "zip_format.h"

namespace zipnt {

namespace {

// Code page 437 from 0x80 on.
const uint16_t kCp437High[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Handles values up to 0xffff, in at most three bytes, which covers the whole table: 0x00e9 gives
// c3 a9, and 0x2502 gives e2 94 82.
void append_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xc0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out += static_cast<char>(0xe0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// A name made up of slashes alone becomes empty.
std::string without_leading_slashes(const std::string& name) {
  const size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

}  // namespace

std::string unicode_path(const std::string& extra, const std::string& name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
  // `at` never passes the end, since each block is checked before it is stepped over; the unsigned
  // subtraction therefore cannot wrap.
  for (size_t at = 0; extra.size() - at >= extra_block::kData;) {
    const size_t len = le16(p + at + extra_block::kLength);
    if (len > extra.size() - at - extra_block::kData) break;
    // The length test comes first, so that the version and CRC are read only from a block that
    // holds them and at least one byte of name. A block that fails is stepped over, and a later
    // one may still match.
    const unsigned char* data = p + at + extra_block::kData;
    // Version 1, the CRC-32 of the name field, the name in UTF-8.
    if (le16(p + at + extra_block::kId) == kUnicodePathExtra && len > 5 && data[0] == 1 &&
        le32(data + 1) ==
            update_crc(0, reinterpret_cast<const unsigned char*>(name.data()), name.size()))
      return std::string(reinterpret_cast<const char*>(data) + 5, len - 5);
    at += extra_block::kData + len;
  }
  return std::string();
}

std::string from_cp437(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    // Plain char may be signed, and a negative value would break the index. Byte 0x82 takes table
    // entry 2, 0x00e9.
    const unsigned char b = static_cast<unsigned char>(ch);
    append_utf8(b < 0x80 ? b : kCp437High[b - 0x80], &out);
  }
  return out;
}

std::vector<std::string> names_as_read(const std::string& name, uint16_t flags,
                                       const std::string& unicode) {
  std::vector<std::string> names = {without_leading_slashes(name)};
  if ((flags & kUtf8Flag) == 0) names.push_back(without_leading_slashes(from_cp437(name)));
  if (!unicode.empty()) names.push_back(without_leading_slashes(unicode));
  // unique drops only neighbours that are equal, so the names must be sorted first. A plain ASCII
  // name reads the same both ways and is left once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace zipnt
