#pragma once
// sd-bus objects owned by a unique_ptr that releases them with the library's
// own call when it goes out of scope, whichever way the scope is left.
#include <systemd/sd-bus.h>

#include <memory>

namespace platform {

// Calls `release` on the pointer; its result, if any, is of no use.
template <auto release>
struct Release {
    template <typename T>
    void operator()(T* object) const {
        release(object);
    }
};

// A message: a call being built, or a reply kept.
using OwnedBusMessage = std::unique_ptr<sd_bus_message, Release<sd_bus_message_unref>>;
// A slot: releasing one that is not floating cancels what it stands for.
using OwnedBusSlot = std::unique_ptr<sd_bus_slot, Release<sd_bus_slot_unref>>;
// A connection that sends what it has queued before closing.
using OwnedBus = std::unique_ptr<sd_bus, Release<sd_bus_flush_close_unref>>;
// A connection closed at once, for one whose calls were all sent or given
// up.
using OwnedBusUnflushed = std::unique_ptr<sd_bus, Release<sd_bus_close_unref>>;
// The contents of an sd_bus_error on the stack (its name and message), freed
// as the error goes out of scope.
using BusErrorContents = std::unique_ptr<sd_bus_error, Release<sd_bus_error_free>>;

}  // namespace platform
