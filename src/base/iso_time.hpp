// Times as ISO-8601 text in UTC.
#pragma once

#include <cstdint>
#include <string>

namespace mox {

// "2024-05-01T12:00:00Z" for the given whole seconds since
// 1970-01-01 00:00:00 UTC (negative values count back from that instant).
std::string iso8601_utc(std::int64_t unix_seconds);

// The same text appended to `out`: a view of many messages writes one for
// each, into the text it is building.
void append_iso8601_utc(std::string& out, std::int64_t unix_seconds);

}  // namespace mox
