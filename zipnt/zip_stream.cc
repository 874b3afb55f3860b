/*
 * Lets minizip work on an ArchiveOutput through callbacks: functions() fills a table whose opaque
 * pointer is the ZipStream, open_stream hands that pointer back as the stream handle, and the
 * other callbacks recover the object from it. Reads, writes and seeks share one position, since
 * the calls underneath take explicit offsets. The first failed read, write or sync is kept in
 * error, after which close_stream returns -1 without syncing.
 */
#include "zip_stream.h"


namespace zipnt {

namespace {

ZipStream* stream_of(voidpf opaque) { return static_cast<ZipStream*>(opaque); }

voidpf ZCALLBACK open_stream(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK read_stream(voidpf, voidpf stream, void* buf, uLong size) {
  ZipStream* s = stream_of(stream);
  size_t n = 0;
  fs::Result r = fs::read_at(s->out->file(), buf, size, s->position, &n);
  if (!r.ok()) {
    if (s->error.ok()) s->error = Status::from_fs(kBadArchive, "", "cannot read", r);
    return 0;
  }
  // Advances by the count read_at reported, which may differ from the size asked for.
  s->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK write_stream(voidpf, voidpf stream, const void* buf, uLong size) {
  ZipStream* s = stream_of(stream);
  if (s->aborted) return 0;
  Status status = s->out->write(buf, size, s->position);
  if (!status.ok()) {
    if (s->error.ok()) s->error = status;
    s->aborted = true;
    return 0;
  }
  s->position += size;
  return size;
}

ZPOS64_T ZCALLBACK tell_stream(voidpf, voidpf stream) { return stream_of(stream)->position; }

long ZCALLBACK seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ZipStream* s = stream_of(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    base = s->position;
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    fs::FileInfo info;
    if (!fs::info(s->out->file(), &info).ok()) return -1;
    base = info.size;
  }
  // For an origin that is neither current nor end, base is still 0, so the offset counts from the
  // start.
  s->position = base + offset;
  return 0;
}

int ZCALLBACK close_stream(voidpf, voidpf stream) {
  ZipStream* s = stream_of(stream);
  if (s->aborted || !s->error.ok()) return -1;
  Status status = s->out->sync();
  if (!status.ok()) {
    s->error = status;
    return -1;
  }
  return 0;
}

int ZCALLBACK error_stream(voidpf, voidpf stream) { return stream_of(stream)->error.ok() ? 0 : 1; }

}  // namespace

zlib_filefunc64_def ZipStream::functions() {
  zlib_filefunc64_def table;
  table.zopen64_file = open_stream;
  table.zread_file = read_stream;
  table.zwrite_file = write_stream;
  table.ztell64_file = tell_stream;
  table.zseek64_file = seek_stream;
  table.zclose_file = close_stream;
  table.zerror_file = error_stream;
  table.opaque = this;
  return table;
}

}  // namespace zipnt
