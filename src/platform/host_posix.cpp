#include "platform/host.hpp"

#include <unistd.h>

namespace mox::platform {

std::string host_name() {
  char buffer[256] = {};
  // The name may be cut short without a terminating NUL; the last byte of the
  // buffer is never written, so it always ends.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace mox::platform
