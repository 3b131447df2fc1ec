// Reading a perch's spool: the messages waiting for it, oldest first.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/home.hpp"
#include "stores/spool.hpp"

namespace mox {

// One message as it stands in the spool.
struct InboxMessage {
  std::int64_t id;          // the spool's message number
  std::string from;         // the sender's perch id; empty when there is none
  std::string body;
  std::int64_t created_at;  // seconds since 1970-01-01 00:00:00 UTC
  Sender sender;            // whether the sender was verified or only claimed
  std::string message_id;   // empty for a message stored before ids were kept
  std::string reply_to;     // the id of the message it answers; empty for none
  // The first words of the message it answers, when this perch's spool holds
  // that message (received or sent); empty otherwise.
  std::string re;
  // Set for a message already shown (a reading of history): when, if known,
  // and by which view.
  bool delivered = false;
  std::optional<std::int64_t> delivered_at;
  std::string shown_by;
};

// The views that show messages, as a sender's receipts name them.
inline constexpr std::string_view kShownByRecv = "recv";
inline constexpr std::string_view kShownByListen = "listen";
inline constexpr std::string_view kShownByHook = "hook";
inline constexpr std::string_view kShownByWaiter = "hook wait";
inline constexpr std::string_view kShownByMcp = "mcp inbox";

// How much one reading takes at most. The first pending message is taken
// whatever its size, so that none is too large to be read at all.
struct InboxLimits {
  std::size_t count = std::numeric_limits<std::size_t>::max();
  std::size_t text_bytes = std::numeric_limits<std::size_t>::max();  // of the bodies together
};

// Pending messages as one reading sees them: the oldest that fit the limits,
// and how many others are pending behind them.
struct InboxBatch {
  std::vector<InboxMessage> messages;
  std::int64_t remaining = 0;  // pending messages left out by the limits
};

// Whether a reading of a perch's mail takes its readers' lock (see
// InboxReading).
enum class ReadersLock { Take, Leave };

// The pending messages of a perch, read one at a time, for a view that
// shows each as it comes (`recv`): only the message being shown is held,
// where a take holds them all. The perch's readers' lock (`.reading`), which
// senders never take, is held from the reading to commit() or the end of
// the reading, so that no other reader takes the same messages; another
// reader waits for it up to 5 s. The spool's read transaction lasts while
// the messages are read and shown: in its write-ahead log a reader holds up
// no sender, and only keeps the log from starting over until it ends. The
// messages count as delivered only once commit() succeeds, in a short write
// transaction of its own; a reading dropped without it (the messages could
// not be shown, or the process died while showing them) leaves them
// pending, to be shown again. So a message is shown at least once, and twice
// only after such a failure.
class InboxReading {
 public:
  InboxReading(InboxReading&&) noexcept;
  InboxReading& operator=(InboxReading&&) noexcept;
  ~InboxReading();

  // Whether the reading found no pending message at all.
  bool found_none() const { return found_none_; }

  // The next pending message, oldest first, or null after the last one. The
  // message is the reading's until the next call, and may be moved from.
  std::expected<InboxMessage*, SpoolError> next();

  // How many pending messages next() has not given, counted without reading
  // them; the reading gives none afterwards.
  std::expected<std::int64_t, SpoolError> count_rest();

  // Ends the reading and marks the messages that next() gave delivered,
  // shown now by `view` (kShownBy...); removes `.has-messages` when no
  // pending message is left.
  std::expected<void, SpoolError> commit(std::string_view view);

 private:
  struct Spool;
  InboxReading(std::optional<PerchPaths> perch, std::unique_ptr<Spool> spool);
  // Moves to the next row, which next() then reads.
  std::expected<void, SpoolError> step();
  // Takes the row stepped to and not yet given, stepping first when there is
  // none: true when there is a row, false after the last.
  std::expected<bool, SpoolError> take_row();
  // commit() for the messages up to `last` (0: none).
  std::expected<void, SpoolError> commit_up_to(std::int64_t last, std::string_view view);

  std::optional<PerchPaths> perch_;
  std::unique_ptr<Spool> spool_;  // null for a perch without a spool
  InboxMessage message_{};        // the message next() last gave
  bool ahead_ = false;            // a row was stepped to and not given yet
  bool at_end_ = true;            // no row is left
  bool found_none_ = true;
  std::int64_t last_given_ = 0;
  friend class InboxTake;
  friend std::expected<InboxReading, SpoolError> read_inbox(const Home& home, std::string_view id,
                                                            ReadersLock lock);
};

// Opens a reading of the pending messages of perch `id`. `id` must be a
// valid perch id (otherwise an error); the spool is opened (and created) in
// the home's moxery. A perch without a directory has no messages, and none
// is made. A reading that leaves the messages pending (ReadersLock::Leave)
// takes no readers' lock, and its commit() marks nothing.
std::expected<InboxReading, SpoolError> read_inbox(const Home& home, std::string_view id,
                                                   ReadersLock lock = ReadersLock::Take);

// The pending messages of a perch, taken whole by one reading (see
// InboxReading) whose read transaction has ended when take_inbox() returns:
// while the caller shows them, no lock on the spool is held, but the
// readers' lock, until commit() or the end of the take.
class InboxTake {
 public:
  InboxTake(InboxTake&&) noexcept;
  InboxTake& operator=(InboxTake&&) noexcept;
  ~InboxTake();

  const std::vector<InboxMessage>& messages() const { return batch_.messages; }
  std::int64_t remaining() const { return batch_.remaining; }

  // Only the first `count` messages were shown: the later ones are left out
  // of the take, to stay pending (and be counted in remaining()).
  void leave_pending_after(std::size_t count);

  // Marks the taken messages delivered, shown now by `view` (kShownBy...);
  // removes `.has-messages` when no pending message is left.
  std::expected<void, SpoolError> commit(std::string_view view);

 private:
  InboxTake(InboxReading reading, InboxBatch batch);

  InboxReading reading_;
  InboxBatch batch_;
  friend std::expected<InboxTake, SpoolError> take_inbox(const Home& home, std::string_view id,
                                                         const InboxLimits& limits);
};

// Takes the pending (undelivered, unexpired) messages of perch `id`, oldest
// first, as many as `limits` allow, as read_inbox() reads them.
std::expected<InboxTake, SpoolError> take_inbox(const Home& home, std::string_view id,
                                                const InboxLimits& limits = {});

// All pending messages, left pending, read without taking the spool's write
// lock (a reader stopped half-way holds up no sender).
std::expected<std::vector<InboxMessage>, SpoolError> pending_messages(const Home& home, std::string_view id);

// The pending messages that fit `limits`, left pending; when there are none,
// a stale `.has-messages` is removed.
std::expected<InboxBatch, SpoolError> peek_inbox(const Home& home, std::string_view id,
                                                 const InboxLimits& limits = {});

// Marks message `message_id` of perch `id` delivered, shown now by `view`
// (a listener that has shown it). When no pending message is left,
// `.has-messages` is removed.
std::expected<void, SpoolError> mark_delivered(const Home& home, std::string_view id, std::int64_t message_id,
                                               std::string_view view);

// The messages already shown that perch `id` keeps (see stores/history.hpp),
// oldest first; none for a perch without a directory.
std::expected<std::vector<InboxMessage>, SpoolError> delivered_messages(const Home& home, std::string_view id);

// The JSON form of one message, the same for every front end: {"id",
// "message_id", "from", "body", "created_at", "sender_verified"}, then
// "reply_to" and "re" when it answers a message, and "delivered_at" and
// "shown_by" for one shown before. "message_id" is null for a message stored
// before ids were kept.
nlohmann::ordered_json message_json_value(const InboxMessage& message);

// {"perch": id, "messages": [message_json_value, ...]}.
nlohmann::ordered_json inbox_json_value(std::string_view id, const std::vector<InboxMessage>& messages);

}  // namespace mox
