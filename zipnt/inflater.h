// Inflating raw deflate streams and checking what comes out: the one
// decoder behind every reader.  Intel's ISA-L (isal_inflate.cc) where the
// build has it, zlib elsewhere (isal_inflate_none.cc); both give the same
// bytes for a sound stream and refuse the same damaged ones.
#ifndef ZIPNT_INFLATER_H_
#define ZIPNT_INFLATER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "buffer_size.h"
#include "crc32.h"
#include "fs.h"

namespace zipnt {

enum class InflateStatus {
  kMore,     // went as far as the input and the room allowed
  kEnd,      // the stream's last block is inflated and all of it handed out
  kDamaged,  // the stream is not valid deflate
};

struct InflateStep {
  size_t used = 0;      // input bytes taken
  size_t produced = 0;  // output bytes written
  InflateStatus status = InflateStatus::kMore;
};

// One raw deflate stream at a time.  After kMore with room left in the
// output, every byte of input has been taken and more is needed.
class Inflater {
 public:
  virtual ~Inflater() = default;
  // Forgets the stream so far, to begin another.
  virtual void reset() = 0;
  // Inflates from `in` into `out`; sizes are at most UINT32_MAX.
  virtual InflateStep inflate(const unsigned char* in, size_t in_size, unsigned char* out,
                              size_t out_size) = 0;
  // After kMore with every byte of input taken: whether the stream stopped
  // between two deflate blocks, after one that is not the last, on a byte
  // boundary with no bits held (where a piece of a stream in blocks that
  // start afresh ends).
  virtual bool between_blocks() const = 0;
};

// Null when the library cannot set up its state (out of memory).
std::unique_ptr<Inflater> make_zlib_inflater();
// Null where ISA-L was not built in.
std::unique_ptr<Inflater> make_isal_inflater();
// ISA-L's where it is built in, else zlib's; null when out of memory.
std::unique_ptr<Inflater> make_inflater();

// What decoding an entry's data came to.
enum class DataVerdict {
  kOk,
  kDamaged,      // not valid deflate, ended early or late, or not of the recorded size
  kCrcMismatch,  // of the recorded size, with another CRC
  kReadFailed,   // the stored bytes could not be read: see read_failure()
  kStopped,      // the output refused its bytes
};

// Takes the next `size` stored bytes of the entry into `data`.
using ReadStored = std::function<fs::Result(unsigned char* data, size_t size)>;
// Takes `size` bytes of the entry's content; false stops the decoding.
using TakeContent = std::function<bool(const unsigned char* data, size_t size)>;

struct EntryData {
  uint16_t method = 0;         // 0 stored, 8 deflated; the caller refuses others
  uint64_t stored_size = 0;    // the bytes `read` hands over, all in all
  uint64_t size = 0;           // the content's recorded size
  uint32_t crc = 0;            // and CRC
};

// Decodes entries one after another with one inflater and two buffers, kept
// from entry to entry: nothing is allocated per entry.  One per thread.
class EntryDecoder {
 public:
  // Null `inflater`: make_inflater's.  May throw std::bad_alloc.
  explicit EntryDecoder(std::unique_ptr<Inflater> inflater = nullptr);

  // Reads `e.stored_size` bytes through `read`, inflating them when
  // deflated, hands the content to `take`, and checks its size and CRC.
  // A deflated stream must end within the stored bytes (what follows its end
  // there is not read as data) and never before its recorded size.
  DataVerdict decode(const EntryData& e, const ReadStored& read, const TakeContent& take);

  // The failed read of the last kReadFailed.
  const fs::Result& read_failure() const { return read_failure_; }
  // False when the inflater could not be had (out of memory).
  bool ok() const { return inflater_ != nullptr; }

 private:
  std::unique_ptr<Inflater> inflater_;
  Bytes in_, out_;
  fs::Result read_failure_;
};

}  // namespace zipnt

#endif  // ZIPNT_INFLATER_H_
