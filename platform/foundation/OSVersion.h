#pragma once
// Whether the running system is at least a given version. The Linux layer
// answers for the speech stand-in it is linked with: the real one is always
// present, so it answers yes; a scripted test layer can answer no.
namespace platform {

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

}  // namespace platform
