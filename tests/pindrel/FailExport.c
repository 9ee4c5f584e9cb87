// Preloaded into a host to make exporting an object on the bus fail, a
// failure no bus can cause: while the file named by PINDREL_FAIL_EXPORT
// exists, every export is refused as if memory had run out. Otherwise the
// call goes to libsystemd's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

typedef int (*AddObjectVtable)(sd_bus*, sd_bus_slot**, const char*, const char*, const sd_bus_vtable*, void*);

__attribute__((visibility("default"))) int sd_bus_add_object_vtable(sd_bus* bus, sd_bus_slot** slot,
                                                                    const char* path, const char* interface,
                                                                    const sd_bus_vtable* vtable,
                                                                    void* userdata) {
    const char* flag = getenv("PINDREL_FAIL_EXPORT");
    if (flag && access(flag, F_OK) == 0) return -ENOMEM;
    // The addon loads libsystemd privately, out of this library's reach by
    // RTLD_NEXT; it is loaded by the time the addon calls.
    void* systemd = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_NOLOAD);
    AddObjectVtable real = systemd ? (AddObjectVtable)dlsym(systemd, "sd_bus_add_object_vtable") : NULL;
    if (systemd) dlclose(systemd);
    return real ? real(bus, slot, path, interface, vtable, userdata) : -ENOSYS;
}
