#pragma once
// The Apple Event Manager's handler tables: which handler gets an event, and
// installing one. Installing the application's quit handler is what makes
// the process catch quit signals (see AppleEvents.h for what a quit event is).
#include "platform/appevents/AppleEvents.h"
#include "platform/appevents/QuitHoldCheck.h"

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

}  // namespace platform
