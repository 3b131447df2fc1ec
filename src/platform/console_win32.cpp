#include "platform/console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include <windows.h>  // before shellapi.h, which needs its types

#include <shellapi.h>

namespace mox::platform {
namespace {

// An unpaired surrogate becomes U+FFFD (no WC_ERR_INVALID_CHARS).
std::string to_utf8(const wchar_t* wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.pop_back();  // the terminating NUL
  return text;
}

}  // namespace

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide[i]));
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
