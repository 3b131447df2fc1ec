// The command line and the standard streams of a console program, as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace mox::platform {

// The program's arguments after its name, as UTF-8. Elsewhere these are the
// bytes of argv as given; on Windows they come from the wide command line,
// since argv there is in the system's narrow code page.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Windows: makes the console show UTF-8 output, and the standard streams
// carry bytes unchanged (a line ends in a line feed alone). Elsewhere: a
// write to a closed pipe fails instead of ending the process (SIGPIPE is
// ignored).
void prepare_standard_streams();

}  // namespace mox::platform
