// Handing a message from another machine to a perch of this one.
#pragma once

#include <expected>
#include <string>

#include "commands/relay/remote_message.hpp"
#include "stores/home.hpp"

namespace mox {

enum class Handover {
  Stored,         // now over TCP with its listener, or in its spool
  AlreadyStored,  // a second delivery of a message stored before
  NoPerch,        // no perch of that id on this machine
};

// The sender as this machine shows it: "ID@MACHINE", so that a reply goes
// back the same way; empty when the message names no sender.
std::string shown_sender(const RemoteMessage& message);

// Delivers `message` to its perch in `home` as `send` would (over TCP to a
// listening perch, else into its spool), at most once per message id. Its
// sender is stored as verified when the message says its machine verified
// it: the relay has matched that machine to the subject it came on. A
// message to kEveryone goes to every perch online here, each at most once, so
// that one tried again reaches only those it missed. The error is a spool
// that could not be written: the message is then not stored (there), and is
// to be tried again.
std::expected<Handover, std::string> hand_over(const Home& home, const RemoteMessage& message);

}  // namespace mox
