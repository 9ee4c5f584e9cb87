#pragma once
// The Apple Event Manager's handler tables: which handler gets an event, and
// installing one. Installing the application's quit handler is what makes
// the process catch quit signals (see AppleEvents.h for what a quit event is).
#include "platform/appevents/AppleEvents.h"

namespace platform {

using AEEventHandlerProcPtr = OSErr (*)(const AppleEvent* theAppleEvent, AppleEvent* reply,
                                        SRefCon handlerRefcon);
using AEEventHandlerUPP = AEEventHandlerProcPtr;

inline AEEventHandlerUPP NewAEEventHandlerUPP(AEEventHandlerProcPtr proc) { return proc; }

// The handler registered for the class and id in the application's table
// (isSysHandler false) or the system table. errAEHandlerNotFound when none.
OSErr AEGetEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP* handler,
                        SRefCon* handlerRefcon, Boolean isSysHandler);

// Registers handler for the class and id, replacing an earlier one. The
// first registration for 'aevt'/'quit' in the application's table makes the
// process catch SIGTERM, SIGINT and SIGHUP from then on, whatever process.on
// listeners the host adds or removes later; ioErr when that cannot be set up,
// or when it is asked for on another thread than the main one (nothing is
// registered then).
OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                            SRefCon handlerRefcon, Boolean isSysHandler);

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
