#pragma once
// The quit hold check: part of the handler tables' interface (EventHandlers.h
// includes it), in a header of its own because the watchdog that asks it
// (QuitWatchdog.cpp) sits below the tables and must not include them.
#include "platform/appevents/AppleEvents.h"

namespace platform {

// Linux only. Tells the layer which quits the application's quit handler
// might hold back: `check` is asked on a thread of the layer's own as each
// quit signal arrives, with the quit event the main thread will get, except
// that a service manager's quit carries kAEQuitBySystem (the login manager
// is asked on the main thread only). It must not block and must answer as
// the handler will. A quit it says will not be held ends the process within
// a second of its arrival, by what the signal does without the layer, even
// when the main thread is busy or never comes back, unless the host has a
// process.on listener for that signal. Until a check is set, or with null,
// every quit is taken as one that might be held.
using AEQuitHoldCheckProcPtr = bool (*)(const AppleEvent* preview);
void AESetQuitHoldCheck(AEQuitHoldCheckProcPtr check);

}  // namespace platform
