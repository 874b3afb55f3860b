// Streams inflated by Intel's ISA-L (igzip).
#include <isa-l/igzip_lib.h>

#include "inflater.h"

namespace zipnt {

namespace {

class IsalInflater : public Inflater {
 public:
  IsalInflater() : state_(new inflate_state()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
  }

  void reset() override { isal_inflate_reset(state_.get()); }

  InflateStep inflate(const unsigned char* in, size_t in_size, unsigned char* out,
                      size_t out_size) override {
    inflate_state* s = state_.get();
    s->next_in = const_cast<uint8_t*>(in);
    s->avail_in = static_cast<uint32_t>(in_size);
    s->next_out = out;
    s->avail_out = static_cast<uint32_t>(out_size);
    const int rc = isal_inflate(s);
    InflateStep step;
    step.used = in_size - s->avail_in;
    step.produced = out_size - s->avail_out;
    // A raw stream never asks for a dictionary: ISAL_NEED_DICT is damage too.
    if (rc != ISAL_DECOMP_OK)
      step.status = InflateStatus::kDamaged;
    else if (s->block_state == ISAL_BLOCK_FINISH)
      step.status = InflateStatus::kEnd;
    // ISA-L reads ahead into its bit buffer: the whole bytes still there at
    // the stream's end lie past it, and are given back, so that `used`
    // says exactly where the stream ends.
    if (step.status == InflateStatus::kEnd) {
      const size_t ahead = static_cast<size_t>(s->read_in_length > 0 ? s->read_in_length / 8 : 0);
      step.used -= ahead < step.used ? ahead : step.used;
    }
    return step;
  }

  // Out of input where a block's header begins, ISA-L says it is in the
  // header (ISAL_BLOCK_HDR) with none of it read yet.
  bool between_blocks() const override {
    const inflate_state* s = state_.get();
    return (s->block_state == ISAL_BLOCK_NEW_HDR ||
            (s->block_state == ISAL_BLOCK_HDR && s->tmp_in_size == 0)) &&
           s->read_in_length == 0 && s->bfinal == 0;
  }

 private:
  std::unique_ptr<inflate_state> state_;  // some 85 KiB: on the heap, once
};

}  // namespace

std::unique_ptr<Inflater> make_isal_inflater() { return std::make_unique<IsalInflater>(); }

}  // namespace zipnt
