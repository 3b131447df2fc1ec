// The one way every hook puts mail before the model: show, flush, then mark
// delivered.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "stores/home.hpp"

namespace mox {

// Writes the pending messages of perch `id` to `out`, as the answer that
// `answer` makes of their digest (mail_digest: as many as its budget holds),
// flushes, and marks delivered the messages that were written. Returns how
// many were shown: 0 at the cost of one look at the perch's marker when none
// may wait. A failed write leaves them all pending; the error says so. The
// messages count as shown by `view` (kShownByHook, kShownByWaiter).
std::expected<std::size_t, std::string> show_mail(const Home& home, const std::string& id, std::ostream& out,
                                                  const std::function<std::string(std::string_view digest)>& answer,
                                                  std::string_view view);

}  // namespace mox
