#pragma once
// Inside the layer only: the quit signals themselves. Catching SIGTERM,
// SIGINT and SIGHUP, turning each into a quit event on the host's main loop,
// and passing on a quit that the application does not hold back.
#include "platform/appevents/AppleEvents.h"

namespace platform::detail {

// Starts catching the quit signals; main thread only, once (later calls
// return true). False when it cannot be set up or on another thread.
bool startCatchingQuitSignals();

// The application's own quit handler, first in the table: it does what the
// signal would have done without the layer.
OSErr passOnQuitEvent(const AppleEvent* event, AppleEvent* reply, SRefCon refcon);

}  // namespace platform::detail
