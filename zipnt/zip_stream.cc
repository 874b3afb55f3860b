#include "zip_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file.h"

namespace zipnt {

namespace {

ZipStream* stream_of(voidpf opaque) { return static_cast<ZipStream*>(opaque); }

voidpf ZCALLBACK open_stream(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK read_stream(voidpf, voidpf stream, void* buf, uLong size) {
  ZipStream* s = stream_of(stream);
  ssize_t n;
  do n = ::pread(s->fd, buf, size, static_cast<off_t>(s->position));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (s->error == 0) s->error = errno;
    return 0;
  }
  s->position += static_cast<uint64_t>(n);
  return static_cast<uLong>(n);
}

uLong ZCALLBACK write_stream(voidpf, voidpf stream, const void* buf, uLong size) {
  ZipStream* s = stream_of(stream);
  if (s->aborted) return 0;
  if (!pwrite_all(s->fd, buf, size, s->position)) {
    if (s->error == 0) s->error = errno;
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
    struct stat st;
    if (::fstat(s->fd, &st) != 0) return -1;
    base = static_cast<uint64_t>(st.st_size);
  }
  s->position = base + offset;
  return 0;
}

int ZCALLBACK close_stream(voidpf, voidpf stream) {
  ZipStream* s = stream_of(stream);
  if (s->aborted || s->error != 0) return -1;
  if (!sync_file(s->fd)) {
    s->error = errno;
    return -1;
  }
  return 0;
}

int ZCALLBACK error_stream(voidpf, voidpf stream) { return stream_of(stream)->error; }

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
