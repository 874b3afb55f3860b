// Standard input, output and error that are surely open.
#ifndef COMMON_STD_STREAMS_H_
#define COMMON_STD_STREAMS_H_

namespace std_streams {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no file the program opens later takes one of those numbers and
// receives its messages.  Call first thing in main.  (A no-op on Windows,
// where files are not reached through those numbers.)
void open_standard_streams();

}  // namespace std_streams

#endif  // COMMON_STD_STREAMS_H_
