// minizip's file functions over a descriptor we own.
//
// minizip opens, writes and closes through this table, so every write goes
// through our system-call table, the first error is kept for the message,
// and "closing" syncs the file instead of closing it: the descriptor (and
// the lock on it) stays ours.
#ifndef ZIPNT_ZIP_STREAM_H_
#define ZIPNT_ZIP_STREAM_H_

#include <ioapi.h>

#include <cstdint>

namespace zipnt {

struct ZipStream {
  int fd = -1;
  uint64_t position = 0;
  int error = 0;         // errno of the first failed call, or 0
  bool aborted = false;  // refuse all further writes, and do not sync

  // The table to hand to zipOpen2_64; its opaque pointer is
  // this stream.
  zlib_filefunc64_def functions();
};

}  // namespace zipnt

#endif  // ZIPNT_ZIP_STREAM_H_
