#pragma once
// Inside the layer only: the watchdog, a thread of the layer's own. A quit
// that the application's handler will not hold back must end a host with no
// listener even when the main thread never comes back (a long computation,
// an endless loop): when such a quit has not been passed on within
// kPassOnGraceMs of its arrival, the watchdog does what the signal would have
// done without the layer. A host with a process.on listener for the signal
// keeps it: it chose to handle the quit itself.
#include <signal.h>

#include <array>

#include "platform/appevents/QuitFates.h"

namespace platform::detail {

// Who passes each quit on, shared with the main thread.
QuitFates& quitFates();

// Main loop, each turn: which quit signals the host has a process.on
// listener for now, which the watchdog goes by as it cannot look itself.
void tellWatchdogHostListeners(const std::array<bool, NSIG>& listened);

// Starts the watchdog, which reads the records of `recordPipe` each time
// `timer` (a CLOCK_MONOTONIC timerfd) expires. `defaults`: what each quit
// signal did before the layer. False when the thread cannot be started.
bool startQuitWatchdog(int recordPipe, int timer, const std::array<struct sigaction, NSIG>& defaults);

}  // namespace platform::detail
