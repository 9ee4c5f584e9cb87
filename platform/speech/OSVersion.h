#pragma once
// Whether the running system is at least a given version. On Linux the answer
// is whether the speech layer is there: the real one (OSVersion.cpp) always
// is, so it answers yes; the scripted test layer can answer no.
namespace platform {

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

}  // namespace platform
