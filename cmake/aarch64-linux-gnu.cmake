# Cross build for linux-arm64 with Debian's aarch64-linux-gnu compilers
# (g++-aarch64-linux-gnu) against a sysroot of Debian's arm64 libraries,
# which scripts/sysroot-arm64 unpacks:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DCMAKE_SYSROOT=$PWD/build-sysroot-arm64/root
#
# Without CMAKE_SYSROOT the sysroot is build-sysroot-arm64/root of this checkout.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
if(NOT CMAKE_SYSROOT)
  set(CMAKE_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-sysroot-arm64/root)
endif()
cmake_path(ABSOLUTE_PATH CMAKE_SYSROOT NORMALIZE)

# Libraries, headers and CMake packages come from the sysroot only; programs
# (node, pkg-config, the build tools) from the machine.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Node-API's headers describe a C interface that is the same on every
# architecture; the machine's own are used (the sysroot has none).
set(NODE_API_INCLUDE_DIR /usr/include/node CACHE PATH "Node-API headers")

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")

# The libraries' own dependencies (libsphinxbase's BLAS, libsystemd's
# compression libraries) are resolved at link time from the sysroot too.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu")
endforeach()
