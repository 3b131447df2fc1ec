// Message ids: short texts that name one message on every machine it
// reaches, ordered by the time they were made.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mox {

// The random part of an id: 80 bits, so that ids made on many machines in the
// same millisecond do not meet.
using MessageIdEntropy = std::array<std::uint8_t, 10>;

// 26 characters of Crockford's base 32 in lower case (digits and letters but
// i, l, o and u): the 48-bit millisecond count since 1970 (so that ids sort by
// time), then the 80 random bits.
std::string format_message_id(std::uint64_t unix_millis, const MessageIdEntropy& entropy);

// A fresh id: the system clock's milliseconds and 80 bits from the system's
// random source (std::random_device).
std::string make_message_id();

// Whether `text` may name a message: 1 to 64 letters, digits, '-' or '_'.
// That takes the ids of format_message_id and those other senders made, and
// nothing that could break a line, a frame or a shell word.
bool is_message_id(std::string_view text);

}  // namespace mox
