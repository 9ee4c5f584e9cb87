// Attribute storage and reading of the layer's Apple Events.
#include "platform/appevents/AppleEvents.h"

#include <algorithm>
#include <cstring>

namespace platform {

void AEDesc::setAttribute(AEKeyword key, DescType type, const void* data, Size size) {
    Attribute attribute{key, type, std::clamp<Size>(size, 0, Size(sizeof(Attribute::bytes))), {}};
    if (data != nullptr) std::memcpy(attribute.bytes, data, std::size_t(attribute.size));
    for (Attribute& existing : attributes_) {
        if (existing.key == key) {
            existing = attribute;
            return;
        }
    }
    attributes_.push_back(attribute);
}

OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize) {
    if (theAppleEvent == nullptr || (dataPtr == nullptr && maximumSize > 0) || maximumSize < 0)
        return paramErr;
    for (const AEDesc::Attribute& attribute : theAppleEvent->attributes_) {
        if (attribute.key != theAEKeyword) continue;
        if (desiredType != attribute.type && desiredType != typeWildCard) return errAECoercionFail;
        if (dataPtr != nullptr)
            std::memcpy(dataPtr, attribute.bytes, std::size_t(std::min(maximumSize, attribute.size)));
        if (typeCode != nullptr) *typeCode = attribute.type;
        if (actualSize != nullptr) *actualSize = attribute.size;
        return noErr;
    }
    return errAEDescNotFound;
}

}  // namespace platform
