#include <gtest/gtest.h>

#include "base/iso_time.hpp"

namespace mox {
namespace {

TEST(Iso8601Utc, WritesCalendarTimeInUtc) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},           // a leap day
      {1700000000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},                  // before the epoch counts back
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},       // a spool's time is outside input: any
      {-62167219201, "-0001-12-31T23:59:59Z"},       // year is written, signed and padded
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_utc(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace mox
