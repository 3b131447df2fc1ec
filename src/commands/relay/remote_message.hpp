// A message on its way between machines, as it travels through JetStream:
// one JSON object. What arrives from the network is untrusted and is read as
// strictly as a frame from a local sender.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mox {

// What a receiving relay tells the sender's machine of a message it
// received: stored for its perch, and (in a later receipt) shown to that
// perch's agent. It travels in a notice from the target perch to the sender.
struct RemoteReceipt {
  std::string of;  // the id of the message it is about
  std::int64_t stored_at = 0;
  std::optional<std::int64_t> shown_at = {};
  std::string shown_by = {};  // the view that showed it; empty until shown
};

struct RemoteMessage {
  std::string message_id;  // the sender's id for it: JetStream's de-duplication key
  std::string to;          // the perch on the receiving machine
  std::string from;        // the sending perch on `machine`; empty when there is none
  std::string machine;     // the sending machine
  std::string body;
  // An answer from a relay that a message was not delivered. It is never
  // answered in turn, so two relays cannot bounce answers for ever.
  bool notice = false;
  // Whether the sending machine established the sender (its process held the
  // sender's perch there). A receiving relay trusts it only from the machine's
  // own subject, which a server with per-machine permissions makes certain.
  bool verified = false;
  // The id of the message this one answers; empty for none. Sent only when
  // set, so that a relay of an earlier version, which refuses fields it does
  // not know, still takes every message that answers none.
  std::string reply_to = {};
  // Set for a receipt, which goes to the sender's record (note_receipt) and
  // never into a spool. Sent only in receipts, which a relay of an earlier
  // version refuses (it knows no receipts, and stores none as mail).
  std::optional<RemoteReceipt> receipt = {};
};

// {"id":..,"to":..,"from":..,"machine":..,"body":..,"notice":..,"verified":..};
// a message without "verified" (from an earlier mox) reads as unverified.
// "reply_to" follows when the message answers one, and "receipt":{"of":..,
// "stored_at":..,"shown_at":..,"shown_by":..} in a receipt ("shown_at" and
// "shown_by" only once shown).
std::string encode(const RemoteMessage& message);

// The message, or why it is refused: more than 16 MiB, not JSON, not valid
// UTF-8, a field missing (other than "verified" and "reply_to"), extra or of the wrong type, a message id
// (or the id it answers) that is not
// 1 to 64 letters, digits, '-' or '_', a target (other than kEveryone, every
// perch online there) or sender that is not a valid
// perch id (or holds control characters), an invalid machine name, or a
// blank body.
std::expected<RemoteMessage, std::string> decode(std::string_view payload);

// decode() in its two steps: the fields as they stand (size, JSON, UTF-8,
// the fields and their types), then the rules they must meet. A relay that
// refuses a message by the rules may still answer its sender.
std::expected<RemoteMessage, std::string> parse_message(std::string_view payload);
std::expected<void, std::string> check_message(const RemoteMessage& message);

// Whether an answer about `message` can go to its sender: the message is no
// notice itself, and its id, sender and machine meet the rules.
bool can_answer(const RemoteMessage& message);

}  // namespace mox
