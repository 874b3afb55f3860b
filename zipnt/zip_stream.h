// minizip's file functions over an archive we hold open.
//
// minizip opens, writes and closes through this table, so every write goes
// through our output (the journal, for an append, which refuses any write
// it could not undo), the first error is kept for the message, and
// "closing" syncs the file instead of closing it: the file (and the lock on
// it) stays ours.
#ifndef ZIPNT_ZIP_STREAM_H_
#define ZIPNT_ZIP_STREAM_H_

#include <ioapi.h>

#include <cstdint>

#include "archive_output.h"
#include "status.h"

namespace zipnt {

struct ZipStream {
  ArchiveOutput* out = nullptr;
  uint64_t position = 0;
  Status error;          // the first failed call
  bool aborted = false;  // refuse all further writes, and do not sync

  // The table to hand to zipOpen2_64; its opaque pointer is
  // this stream.
  zlib_filefunc64_def functions();
};

}  // namespace zipnt

#endif  // ZIPNT_ZIP_STREAM_H_
