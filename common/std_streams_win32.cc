// Standard handles on Windows: a file the program opens never takes their
// place, so there is nothing to do.
#include "std_streams.h"

namespace std_streams {

void open_standard_streams() {}

}  // namespace std_streams
