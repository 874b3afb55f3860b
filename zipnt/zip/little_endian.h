// Little-endian numbers, as the zip format and our journal store them.
#ifndef ZIPNT_LITTLE_ENDIAN_H_
#define ZIPNT_LITTLE_ENDIAN_H_

#include <cstdint>
#include <string>

namespace zipnt {

inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const unsigned char* p) {
  return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
inline uint64_t le64(const unsigned char* p) {
  return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Stores the low `bytes` bytes of `v` at `p`.
inline void put_le(unsigned char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Appends the low `bytes` bytes of `v` to `s`.
inline void append_le(std::string* s, uint64_t v, int bytes) {
  unsigned char b[8];
  put_le(b, v, bytes);
  s->append(reinterpret_cast<const char*>(b), static_cast<size_t>(bytes));
}

}  // namespace zipnt

#endif  // ZIPNT_LITTLE_ENDIAN_H_
