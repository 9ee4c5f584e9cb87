#pragma once
// Apple Event Manager stand-in: events and their attributes (the handler
// table is in EventHandlers.h). On Linux a quit event is a SIGTERM, SIGINT or SIGHUP sent to the
// process; it is dispatched to the table's handler on the host's main loop
// (the thread that runs JavaScript), never inside the signal handler. Its
// sender is the process that sent the signal, as it was when the signal
// arrived; SIGHUP carries the logout reason, and a SIGTERM or SIGINT from a
// service manager the reason the login manager gives (shutdown, restart,
// logout, or kAEQuitBySystem when it gives none).
#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

using OSErr = std::int16_t;
using OSType = std::uint32_t;
using FourCharCode = std::uint32_t;
using DescType = FourCharCode;
using AEKeyword = FourCharCode;
using AEEventClass = FourCharCode;
using AEEventID = FourCharCode;
using Size = long;
using Boolean = unsigned char;
using SRefCon = void*;

constexpr FourCharCode fourCC(const char (&c)[5]) {
    return (FourCharCode(std::uint8_t(c[0])) << 24) | (FourCharCode(std::uint8_t(c[1])) << 16) |
           (FourCharCode(std::uint8_t(c[2])) << 8) | FourCharCode(std::uint8_t(c[3]));
}

// Result codes.
constexpr OSErr noErr = 0;
constexpr OSErr paramErr = -50;
constexpr OSErr ioErr = -36;
constexpr OSErr errAECoercionFail = -1700;
constexpr OSErr errAEDescNotFound = -1701;
constexpr OSErr errAEEventNotHandled = -1708;
constexpr OSErr errAEHandlerNotFound = -1717;

// Event class and id of the quit event.
constexpr AEEventClass kCoreEventClass = fourCC("aevt");
constexpr AEEventID kAEQuitApplication = fourCC("quit");

// Attributes of a quit event and the types they are read as.
constexpr AEKeyword kAEQuitReason = fourCC("why?");
constexpr AEKeyword keySenderPIDAttr = fourCC("spid");
constexpr DescType typeType = fourCC("type");
constexpr DescType typeSInt32 = fourCC("long");
constexpr DescType typeWildCard = fourCC("****");
constexpr DescType typeNull = fourCC("null");
constexpr DescType typeAppleEvent = fourCC("aevt");

// Quit reasons carried by kAEQuitReason.
constexpr OSType kAELogOut = fourCC("logo");
constexpr OSType kAEReallyLogOut = fourCC("rlgo");
constexpr OSType kAEShowRestartDialog = fourCC("rrst");
constexpr OSType kAERestart = fourCC("rest");
constexpr OSType kAEShowShutdownDialog = fourCC("rsdn");
constexpr OSType kAEShutDown = fourCC("shut");
// The layer's own code for a quit that the system's service manager sent
// for a reason that the login manager did not tell.
constexpr OSType kAEQuitBySystem = fourCC("syst");

// An Apple Event or a reply: a class, an id and a few typed attributes. A
// quit event made from a signal also remembers that signal, so that the
// application's own quit handler can do what the signal would have done.
class AEDesc {
public:
    AEDesc() = default;
    AEDesc(AEEventClass eventClass, AEEventID eventID)
        : descriptorType(typeAppleEvent), eventClass_(eventClass), eventID_(eventID) {}

    DescType descriptorType = typeNull;

    AEEventClass eventClass() const { return eventClass_; }
    AEEventID eventID() const { return eventID_; }

    // Adds or replaces an attribute; data is copied (at most 8 bytes).
    void setAttribute(AEKeyword key, DescType type, const void* data, Size size);

    // The signal this event was made from, if any.
    const std::optional<siginfo_t>& originSignal() const { return origin_; }
    void setOriginSignal(const siginfo_t& info) { origin_ = info; }

private:
    friend OSErr AEGetAttributePtr(const AEDesc*, AEKeyword, DescType, DescType*, void*, Size, Size*);
    struct Attribute {
        AEKeyword key;
        DescType type;
        Size size;
        unsigned char bytes[8];
    };
    AEEventClass eventClass_ = 0;
    AEEventID eventID_ = 0;
    std::vector<Attribute> attributes_;
    std::optional<siginfo_t> origin_;
};

using AppleEvent = AEDesc;

// Copies an attribute of the event into dataPtr (at most maximumSize bytes).
// The attribute must be stored as desiredType (or desiredType is
// typeWildCard): the layer does not coerce. typeCode and actualSize, when
// given, receive the stored type and the attribute's full size.
// errAEDescNotFound when the event has no such attribute, errAECoercionFail
// when it has another type, paramErr for a null event or buffer.
OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize);

}  // namespace platform
