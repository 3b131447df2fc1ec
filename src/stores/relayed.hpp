// Messages that another machine's sender handed to the relay, stored in the
// target's spool at most once each. JetStream delivers a message again when
// its acknowledgement was lost (the relay died between storing and
// acknowledging); the message's id, kept in the spool beside it, turns that
// second delivery into a no-op.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include "stores/spool.hpp"

namespace mox {

// Appends the message to perch `id`'s spool (as enqueue_message does) and
// records `message_id` in the same transaction, unless it is recorded
// already. True when it was stored now, false when it had been before.
std::expected<bool, SpoolError> enqueue_relayed(std::string_view id, std::string_view from, std::string_view body,
                                                std::string_view message_id, Sender sender,
                                                const std::filesystem::path& base, std::string_view reply_to = {});

// Whether `message_id` is recorded for perch `id`.
std::expected<bool, SpoolError> was_relayed(std::string_view id, std::string_view message_id,
                                            const std::filesystem::path& base);

// Records `message_id` for a message that went to the perch by another way
// (over TCP to its listener).
std::expected<void, SpoolError> mark_relayed(std::string_view id, std::string_view message_id,
                                             const std::filesystem::path& base);

// A relayed message that its perch's agent has been shown, and whose sender's
// machine has not been told so yet.
struct ShownRelayed {
  std::string message_id;
  std::string from;  // the sender as the spool shows it: ID@MACHINE
  std::int64_t stored_at = 0;
  std::int64_t shown_at = 0;
  std::string shown_by;
};

// The relayed messages of perch `id` shown since they were stored, whose
// receipt has not been sent; none for a perch without relayed mail.
std::expected<std::vector<ShownRelayed>, SpoolError> shown_unreported(std::string_view id,
                                                                      const std::filesystem::path& base);

// Records that the receipt of `message_id` (shown_unreported) has been sent.
std::expected<void, SpoolError> mark_reported(std::string_view id, std::string_view message_id,
                                              const std::filesystem::path& base);

}  // namespace mox
