#pragma once
// Inside the layer only: the quit signal handler, which runs in signal
// context. It reads who sent the signal from /proc (the sender may exit right
// after sending) and writes that, with the signal's siginfo, as one record to
// each of two non-blocking pipes: the main loop's and the watchdog's. The
// watchdog is not woken by each signal, which would cost the main thread its
// CPU on a busy machine: the handler arms the watchdog's timer for the grace
// period when none is armed.
#include <signal.h>

namespace platform::detail {

// Where the handler sends its records, and the timer it arms; set once,
// before the handler is first installed.
void aimQuitSignalHandler(int mainPipe, int watchPipe, int watchTimer);

// The layer's disposition for a quit signal, and whether `action` is it.
struct sigaction quitSignalAction();
bool isQuitSignalAction(const struct sigaction& action);

}  // namespace platform::detail
