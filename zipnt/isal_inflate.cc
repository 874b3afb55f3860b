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
    return step;
  }

 private:
  std::unique_ptr<inflate_state> state_;  // some 85 KiB: on the heap, once
};

}  // namespace

std::unique_ptr<Inflater> make_isal_inflater() { return std::make_unique<IsalInflater>(); }

}  // namespace zipnt
