// The handler tables. The application's table starts with the layer's own
// quit handler, which passes a quit on (QuitSignals.cpp), and installing the
// application's quit handler starts catching the quit signals.
#include "platform/appevents/EventHandlers.h"
#include "platform/appevents/QuitSignals.h"

#include <mutex>
#include <vector>

namespace platform {
namespace {

struct HandlerEntry {
    AEEventClass eventClass;
    AEEventID eventID;
    AEEventHandlerUPP handler;
    SRefCon refcon;
};

// Process-wide and never destroyed: a signal can arrive while static
// destructors run.
struct Tables {
    std::mutex lock;
    // The application starts with its own quit handler, which does what the
    // signal would have done without the layer.
    std::vector<HandlerEntry> application{
        {kCoreEventClass, kAEQuitApplication, detail::passOnQuitEvent, nullptr}};
    std::vector<HandlerEntry> system;
};

Tables& theTables() {
    static Tables* tables = new Tables;
    return *tables;
}

std::vector<HandlerEntry>& tableFor(Tables& tables, Boolean isSysHandler) {
    return isSysHandler ? tables.system : tables.application;
}

// The handler for the event, from the application's table or else the
// system's; on the main loop, for each quit signal.
void dispatch(const AppleEvent& event) {
    AEEventHandlerUPP handler = nullptr;
    SRefCon refcon = nullptr;
    if (AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, false) != noErr &&
        AEGetEventHandler(event.eventClass(), event.eventID(), &handler, &refcon, true) != noErr)
        return;
    AppleEvent reply;
    handler(&event, &reply, refcon);
}

}  // namespace

OSErr AEGetEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP* handler,
                        SRefCon* handlerRefcon, Boolean isSysHandler) {
    Tables& tables = theTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    for (const HandlerEntry& entry : tableFor(tables, isSysHandler)) {
        if (entry.eventClass == theAEEventClass && entry.eventID == theAEEventID) {
            if (handler != nullptr) *handler = entry.handler;
            if (handlerRefcon != nullptr) *handlerRefcon = entry.refcon;
            return noErr;
        }
    }
    return errAEHandlerNotFound;
}

OSErr AEInstallEventHandler(AEEventClass theAEEventClass, AEEventID theAEEventID, AEEventHandlerUPP handler,
                            SRefCon handlerRefcon, Boolean isSysHandler) {
    if (handler == nullptr) return paramErr;
    if (!isSysHandler && theAEEventClass == kCoreEventClass && theAEEventID == kAEQuitApplication &&
        !detail::startCatchingQuitSignals(dispatch))
        return ioErr;
    Tables& tables = theTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    std::vector<HandlerEntry>& table = tableFor(tables, isSysHandler);
    for (HandlerEntry& entry : table) {
        if (entry.eventClass == theAEEventClass && entry.eventID == theAEEventID) {
            entry.handler = handler;
            entry.refcon = handlerRefcon;
            return noErr;
        }
    }
    table.push_back({theAEEventClass, theAEEventID, handler, handlerRefcon});
    return noErr;
}

}  // namespace platform
