/*
 * Takes the inbox of a perch, prints a digest of it and commits the take last, so a failure before
 * the commit returns with nothing marked delivered.
 */
#include "commands/hosts/hook_mail.hpp"

#include "commands/hosts/hook_output.hpp"
#include "commands/messaging/inbox.hpp"

namespace mox {

std::expected<std::size_t, std::string> show_mail(const Home& home, const std::string& id, std::ostream& out,
                                                  const std::function<std::string(std::string_view digest)>& answer,
                                                  std::string_view view) {
  if (!path_exists(home.perch(id)->has_messages)) return 0;
  auto take = take_inbox(home, id);
  if (!take) return std::unexpected("cannot read the spool of " + id + ": " + take.error().message);
  std::size_t shown = 0;
  if (!take->messages().empty()) {
    auto digest = mail_digest(id, take->messages());
    out << answer(digest.text) << "\n" << std::flush;
    if (!out) return std::unexpected(std::string("cannot write the messages out; they stay pending"));
    // The digest can hold fewer messages than were taken: with 5 taken and 3 shown, the last 2 are
    // put back to pending here, which must happen before the commit.
    take->leave_pending_after(digest.shown);
    shown = digest.shown;
  }
  // Committed when empty too: that takes a stale marker away.
  if (auto done = take->commit(view); !done) {
    return std::unexpected("the messages were shown but stay pending: " + done.error().message);
  }
  return shown;
}

}  // namespace mox
