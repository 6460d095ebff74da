#include "p2p/metafile.h"

namespace strumio {

int64_t FragmentCountOf(int64_t contentLength) { return (contentLength - 1) / 2097152 + 1; }

}  // namespace strumio
