#pragma once
// Inside the layer only: the quit signals themselves. Catching SIGTERM,
// SIGINT and SIGHUP, turning each into a quit event on the host's main loop,
// and passing on a quit that the application does not hold back.
#include "platform/appevents/AppleEvents.h"

namespace platform::detail {

// Hands a quit event to the handler the tables hold for it.
using QuitEventDispatch = void (*)(const AppleEvent& event);

// Starts catching the quit signals, each quit event going to `dispatch` on
// the main loop; main thread only, once (later calls return true and keep
// the first dispatch). False when it cannot be set up or on another thread.
bool startCatchingQuitSignals(QuitEventDispatch dispatch);

// The application's own quit handler, first in the table: it does what the
// signal would have done without the layer.
OSErr passOnQuitEvent(const AppleEvent* event, AppleEvent* reply, SRefCon refcon);

}  // namespace platform::detail
