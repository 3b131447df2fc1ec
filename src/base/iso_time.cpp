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

// `value` (0 to 99) as two digits, then `separator`: most of the text, which
// a view of many messages writes again for each.
void append_two_digits(std::string& out, unsigned value, char separator) {
  const char text[] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10), separator};
  out.append(text, sizeof text);
}

}  // namespace

std::string iso8601_utc(std::int64_t unix_seconds) {
  std::string text;
  text.reserve(sizeof "2024-05-01T12:00:00Z");
  append_iso8601_utc(text, unix_seconds);
  return text;
}

void append_iso8601_utc(std::string& out, std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock{instant - day};
  append_padded(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_two_digits(out, static_cast<unsigned>(date.month()), '-');
  append_two_digits(out, static_cast<unsigned>(date.day()), 'T');
  append_two_digits(out, static_cast<unsigned>(clock.hours().count()), ':');
  append_two_digits(out, static_cast<unsigned>(clock.minutes().count()), ':');
  append_two_digits(out, static_cast<unsigned>(clock.seconds().count()), 'Z');
}

}  // namespace mox
