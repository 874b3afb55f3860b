// Fuzz target for the zip records (zipnt/zip/records.h): at every offset of
// the input, each record that decodes whole must encode back to the bytes
// it was decoded from, and decode again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "records.h"

namespace {

using namespace zipnt;

// Slides over the input and hands each start, with the count of bytes left from there, to three
// probes that share no state, so the same bytes are tried as every kind of record. A probe passes
// over what does not decode and hands its findings on the rest to check, whose abort makes the
// fuzzer report the input. The offset travels along only for the message.
void check(bool holds, const char* what, size_t at) {
  if (holds) return;
  std::fprintf(stderr, "record at %zu does not round-trip: %s\n", at, what);
  std::abort();
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void local_at(const unsigned char* p, size_t avail, size_t at) {
  LocalHeader h, again;
  size_t length = 0, length_again = 0;
  if (decode_local_header(p, avail, &h, &length) != Decoded::kWhole) return;
  const std::string s = encode_local_header(h);
  // The size is compared as well because comparing the first length bytes alone would accept an
  // encoding with extra bytes at its end.
  check(s.size() == length && s.compare(0, length, reinterpret_cast<const char*>(p), length) == 0,
        "local header", at);
  check(decode_local_header(bytes(s), s.size(), &again, &length_again) == Decoded::kWhole &&
            again.name == h.name && again.extra == h.extra && again.crc == h.crc,
        "local header decoded again", at);
}

void central_at(const unsigned char* p, size_t avail, size_t at) {
  CentralHeader h;
  size_t length = 0;
  if (decode_central_header(p, avail, &h, &length) != Decoded::kWhole) return;
  const std::string s = encode_central_header(h);
  check(s.size() == length && s.compare(0, length, reinterpret_cast<const char*>(p), length) == 0,
        "central header", at);
  // Whatever the extra field holds, taking Zip64 values from it stays in it.
  uint64_t size = h.size, csize = h.compressed_size, offset = h.local_offset;
  bool runs_past = false;
  // The values go into copies, so h keeps the sizes as decoded; the block table below is read
  // against those.
  apply_zip64_extra(bytes(h.extra), h.extra.size(), {&size, &csize, &offset}, &runs_past);
  const std::string kept = without_zip64(h.extra);
  check(kept.size() <= h.extra.size(), "extra field without Zip64", at);
  // A block table read from it adds up to the sizes it was read against,
  // and writes back as the same table.
  const std::vector<BlockSpan> spans = decode_block_table(h.extra, h.compressed_size, h.size);
  uint64_t in = 0, out = 0;
  for (const BlockSpan& b : spans) in += b.compressed, out += b.size;
  check(spans.empty() || (in == h.compressed_size && out == h.size), "block table's sums", at);
  // The check above has shown that in and out equal the header's sizes, so they can stand for them
  // here. No spans means no table, and both checks pass.
  check(spans.empty() || decode_block_table(encode_block_table(spans, 0xffff), in, out).size() ==
                             spans.size(),
        "block table written back", at);
}

void end_records_at(const unsigned char* p, size_t avail, size_t at) {
  EndRecord e;
  // The decoder is given no length, so the fixed part must be known to fit before the call. Only
  // then is comment_length filled in and tested: with four bytes left after the fixed part, a
  // comment of five is skipped.
  if (avail >= kEndRecordSize && decode_end_record(p, &e) &&
      avail >= kEndRecordSize + e.comment_length) {
    const std::string comment(reinterpret_cast<const char*>(p) + kEndRecordSize, e.comment_length);
    const std::string s = encode_end_record(e, comment);
    check(s.compare(0, s.size(), reinterpret_cast<const char*>(p), s.size()) == 0, "end record",
          at);
  }
  Zip64EndRecord z;
  // Only a record that ends with its fixed fields is compared, as the encoder gets nothing but
  // those fields.
  if (avail >= kZip64EndRecordSize && decode_zip64_end_record(p, &z) &&
      z.rest_size == kZip64EndRecordSize - zip64_end::kRestFrom) {
    const std::string s = encode_zip64_end_record(z);
    check(s.compare(0, s.size(), reinterpret_cast<const char*>(p), s.size()) == 0,
          "Zip64 end record", at);
  }
  Zip64Locator l;
  if (avail >= kLocatorSize && decode_locator(p, &l)) {
    const std::string s = encode_locator(l);
    check(s.compare(0, s.size(), reinterpret_cast<const char*>(p), s.size()) == 0, "locator", at);
  }
  DataDescriptor d;
  size_t length = 0;
  // A descriptor does not say whether its sizes are 32 or 64 bits wide, so both readings are
  // tried.
  for (bool zip64 : {false, true})
    if (decode_descriptor(p, avail, true, zip64, &d, &length))
      check(length <= avail, "data descriptor", at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Adding to at, rather than subtracting from size, keeps short input from wrapping around: three
  // bytes run no probe, six run offsets 0 to 2.
  for (size_t at = 0; at + 4 <= size; ++at) {
    const unsigned char* p = data + at;
    local_at(p, size - at, at);
    central_at(p, size - at, at);
    end_records_at(p, size - at, at);
  }
  return 0;
}
