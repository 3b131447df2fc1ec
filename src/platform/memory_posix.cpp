#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mox::platform {

void return_large_blocks_promptly() {
#if defined(__GLIBC__)
  // Setting the threshold fixes it: glibc no longer moves it up on its own.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace mox::platform
