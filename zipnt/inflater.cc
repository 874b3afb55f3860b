// zlib's inflater, the choice between the libraries, and the decoding of
// one entry's data.
#include "inflater.h"

#include <zlib.h>

#include <algorithm>

#include "buffer_size.h"
#include "zip_format.h"

namespace zipnt {

namespace {

class ZlibInflater : public Inflater {
 public:
  ZlibInflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~ZlibInflater() override {
    if (ok_) inflateEnd(&z_);
  }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;
  bool ok() const { return ok_; }

  void reset() override { inflateReset(&z_); }

  InflateStep inflate(const unsigned char* in, size_t in_size, unsigned char* out,
                      size_t out_size) override {
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(in_size);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_size);
    const int rc = ::inflate(&z_, Z_NO_FLUSH);
    InflateStep step;
    step.used = in_size - z_.avail_in;
    step.produced = out_size - z_.avail_out;
    // Z_BUF_ERROR is no progress for want of input or room: not damage.
    if (rc == Z_STREAM_END)
      step.status = InflateStatus::kEnd;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      step.status = InflateStatus::kDamaged;
    return step;
  }

  // zlib's data_type: 128 while it waits for a block's header, 64 once the
  // last block began, the bits it holds below.
  bool between_blocks() const override { return z_.data_type == 128; }

 private:
  z_stream z_ = {};
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Inflater> make_zlib_inflater() {
  auto inflater = std::make_unique<ZlibInflater>();
  if (!inflater->ok()) return nullptr;
  return inflater;
}

std::unique_ptr<Inflater> make_inflater() {
  std::unique_ptr<Inflater> inflater = make_isal_inflater();
  return inflater ? std::move(inflater) : make_zlib_inflater();
}

EntryDecoder::EntryDecoder(std::unique_ptr<Inflater> inflater)
    : inflater_(inflater ? std::move(inflater) : make_inflater()), in_(kChunk), out_(kChunk) {}

DataVerdict EntryDecoder::decode(const EntryData& e, const ReadStored& read,
                                 const TakeContent& take) {
  const bool deflated = e.method == kDeflated;
  if (deflated) inflater_->reset();
  uint64_t left = e.stored_size, count = 0;
  uint32_t crc = 0;
  // Passes content on; false once there is more of it than recorded.
  auto content = [&](const unsigned char* data, size_t n) {
    count += n;
    if (count > e.size) return false;
    crc = update_crc(crc, data, n);
    return true;
  };
  bool ended = false, full = false;  // full: the last step filled the output
  size_t at = 0, avail = 0;
  while (!ended) {
    // With the output full the inflater may hold more, input or none.
    if (avail == 0 && !full) {
      if (left == 0) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      read_failure_ = read(in_.data(), n);
      if (!read_failure_.ok()) return DataVerdict::kReadFailed;
      left -= n;
      at = 0;
      avail = n;
      if (!deflated) {
        if (!content(in_.data(), n)) return DataVerdict::kDamaged;
        if (!take(in_.data(), n)) return DataVerdict::kStopped;
        avail = 0;
        continue;
      }
    }
    const InflateStep step = inflater_->inflate(in_.data() + at, avail, out_.data(), kChunk);
    at += step.used;
    avail -= step.used;
    if (!content(out_.data(), step.produced)) return DataVerdict::kDamaged;
    if (step.produced > 0 && !take(out_.data(), step.produced)) return DataVerdict::kStopped;
    if (step.status == InflateStatus::kDamaged) return DataVerdict::kDamaged;
    ended = step.status == InflateStatus::kEnd;
    full = step.produced == kChunk;
    // Stuck with input left and room to spare: the inflater broke its word.
    if (!ended && avail > 0 && step.used == 0 && !full) return DataVerdict::kDamaged;
  }
  if ((deflated && !ended) || count != e.size) return DataVerdict::kDamaged;
  return crc == e.crc ? DataVerdict::kOk : DataVerdict::kCrcMismatch;
}

}  // namespace zipnt
