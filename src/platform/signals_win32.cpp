#include "platform/signals.hpp"

#include <atomic>

#include <windows.h>

namespace mox::platform {
namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_interrupted.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this handler returns, so wait
      // here while the main thread cleans up; its exit ends this thread too.
      // The system allows about five seconds.
      g_interrupted.store(true);
      Sleep(10000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void catch_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() { return g_interrupted.load(); }

bool request_interrupt(std::uint32_t) { return false; }

}  // namespace mox::platform
