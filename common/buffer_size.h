// The size of the buffers a file is read or written through a piece at a
// time: large enough that a call moves much, small enough to stay in cache.
// In namespace zipnt, the one program that takes it.
#ifndef COMMON_BUFFER_SIZE_H_
#define COMMON_BUFFER_SIZE_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

// An allocator whose vectors leave the bytes they grow by unset, for the
// same reason: a buffer resized to a block's bound is then filled only as
// far as a read or a compressor reaches.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ByteVector = std::vector<unsigned char, UnsetAllocator<unsigned char>>;

}  // namespace zipnt

#endif  // COMMON_BUFFER_SIZE_H_
