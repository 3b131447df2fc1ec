// The parts of send and list that reach other machines through the relay.
#pragma once

#include <string>

#include "commands/relay/remote_send.hpp"
#include "stores/home.hpp"
#include "stores/machine.hpp"

namespace mox::cli {

// `mox send ID@MACHINE`: prints the outcome; "queued" only once JetStream has
// the message. Returns the exit status.
int run_remote_send(const Home& home, const RemoteAddress& target, const std::string& from, const std::string& body,
                    const std::string& reply_to, bool json, UnservedMachine unserved);

// `mox list --machines`: every machine's online perches from the roster.
int run_list_machines(bool json);

}  // namespace mox::cli
