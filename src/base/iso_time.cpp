#include "base/iso_time.hpp"

#include <charconv>
#include <chrono>

namespace mox {
namespace {

// `value` in decimal after `out`, with leading zeros up to `width` digits.
void append_padded(std::string& out, long long value, std::size_t width) {
  if (value < 0) out += '-';
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  if (count < width) out.append(width - count, '0');
  out.append(digits, count);
}

}  // namespace

std::string iso8601_utc(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock{instant - day};
  // Appended in place: recv writes one of these for every message it shows.
  std::string text;
  text.reserve(sizeof "2024-05-01T12:00:00Z");
  append_padded(text, static_cast<int>(date.year()), 4);
  text += '-';
  append_padded(text, static_cast<unsigned>(date.month()), 2);
  text += '-';
  append_padded(text, static_cast<unsigned>(date.day()), 2);
  text += 'T';
  append_padded(text, clock.hours().count(), 2);
  text += ':';
  append_padded(text, clock.minutes().count(), 2);
  text += ':';
  append_padded(text, clock.seconds().count(), 2);
  text += 'Z';
  return text;
}

}  // namespace mox
