// The helper's side of nats/helper_protocol.hpp: serves the operations of
// nats/client.hpp, on the NATS C client, to the mox that started it.
#pragma once

#include <iosfwd>

namespace mox::nats::helper {

// Answers the requests read from `in` on `out`, one connection's worth,
// until `in` ends; then closes the connection. Returns the process's exit
// status: 0 at the end of the input, 1 when `out` can no longer be written.
int serve(std::istream& in, std::ostream& out);

}  // namespace mox::nats::helper
