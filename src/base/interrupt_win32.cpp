#include <windows.h>

#include <atomic>

#include "base/interrupt.h"

namespace velmor::platform {

namespace {
std::atomic<bool> gInterrupted{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    gInterrupted = true;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // Closing the console, log-off, shutdown: the system ends the process
    // when this handler returns, so give the transfer time to abort.
    Sleep(5000);
    return TRUE;
}
}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool Interrupted() { return gInterrupted.load(); }

}  // namespace velmor::platform
