// The size of the buffers a file is read or written through a piece at a
// time: large enough that a call moves much, small enough to stay in cache.
// In namespace zipnt, the one program that takes it.
#ifndef COMMON_BUFFER_SIZE_H_
#define COMMON_BUFFER_SIZE_H_

#include <cstddef>
#include <memory>

namespace zipnt {

const size_t kChunk = 256 << 10;

// A buffer of a fixed size whose bytes start unset: what only reads and
// decoders fill costs no page until it is reached, where a zero-filled
// vector touches every page first (a small archive's whole run).
class Bytes {
 public:
  explicit Bytes(size_t size) : data_(new unsigned char[size]), size_(size) {}
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t size_;
};

}  // namespace zipnt

#endif  // COMMON_BUFFER_SIZE_H_
