// mox-nats: the NATS side of a statically linked mox, which starts it for
// each connection to NATS and talks to it over its standard input and output
// (nats/helper_protocol.hpp). Not a command for people: it takes no
// arguments.
#include <cstdio>
#include <iostream>

#include "nats/helper_server.hpp"

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("mox-nats: the NATS side of mox, run by mox itself; it takes no arguments\n", stderr);
    return 2;
  }
  std::ios::sync_with_stdio(false);
  return mox::nats::helper::serve(std::cin, std::cout);
}
