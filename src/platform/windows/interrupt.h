// The console control handler an InterruptContext installs, named for the back end's tests, which
// call it as the system does: on a thread of their own, once per event.
#pragma once

#include <windows.h>

namespace platform::windows {

// Records the event for the InterruptContext and wakes it. For closing the console, logging off
// and shutting down, after which the system ends the process, returns only once the
// InterruptContext has ended.
BOOL WINAPI OnConsoleControl(DWORD event);

}  // namespace platform::windows
