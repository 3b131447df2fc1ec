#include "platform/memory.hpp"

namespace mox::platform {

// The Windows heap maps blocks of this size on their own and frees them at once.
void return_large_blocks_promptly() {}

}  // namespace mox::platform
