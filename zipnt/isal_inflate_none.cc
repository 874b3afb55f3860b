// The stand-in for isal_inflate.cc where the build has no ISA-L: zlib
// inflates.
#include "inflater.h"

namespace zipnt {

std::unique_ptr<Inflater> make_isal_inflater() { return nullptr; }

}  // namespace zipnt
