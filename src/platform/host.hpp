// The name of the machine the program runs on.
#pragma once

#include <string>

namespace mox::platform {

// The system's host name as UTF-8 (on Windows the DNS host name, else the
// NetBIOS computer name); empty when the system gives none.
std::string host_name();

}  // namespace mox::platform
