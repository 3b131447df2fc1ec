#include "platform/console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include <windows.h>  // before shellapi.h, which needs its types

#include <shellapi.h>

#include "platform/text_win32.hpp"

namespace mox::platform {

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(lossy_from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

// Binary streams: input arrives byte for byte, and output lines end in a
// line feed alone, as on every other system (the console shows them the same).
void prepare_standard_streams() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace mox::platform
