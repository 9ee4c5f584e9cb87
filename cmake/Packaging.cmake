# Debian packages with CPack: vocrin (the program) and node-<addon> for each
# addon, Debian's name for a Node module. `cpack -G DEB` in a build
# configured with -DBUILD_TESTING=OFF builds them (scripts/package does it
# from a fresh Release build with Debian's hardening flags).
set(CPACK_PACKAGE_NAME vocrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vocrin authors")
set(CPACK_PACKAGE_CONTACT "vocrin maintainers <maintainers@vocrin.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vocrin node-pindrel node-lunvery node-corvatch)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build packs for its target (arm64 from cmake/aarch64-linux-gnu.cmake).
# dpkg-shlibdeps knows only the libraries installed on this machine, so the
# target's library dependencies are given to cpack instead: scripts/package
# copies them from the machine's own packages of the same Debian release.
if(CMAKE_CROSSCOMPILING)
  if(NODE_ARCH STREQUAL "arm64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

set(CPACK_DEBIAN_VOCRIN_PACKAGE_NAME vocrin)
set(CPACK_DEBIAN_VOCRIN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_VOCRIN_PACKAGE_DEPENDS pocketsphinx-en-us)
set(CPACK_COMPONENT_VOCRIN_DESCRIPTION "on-device speech transcription to JSON events
vocrin reads raw 16-bit mono PCM on standard input and writes what was said
as JSON lines on standard output: a ready event, provisional partial
transcripts and the final transcript of each utterance, with times. It
recognizes speech on this machine, with pocketsphinx and its US English model
or with a neural recognizer whose model it downloads from the Hugging Face
model hub on first use; the audio is never sent anywhere.")

set(CPACK_DEBIAN_NODE-PINDREL_PACKAGE_NAME node-pindrel)
set(CPACK_COMPONENT_NODE-PINDREL_DESCRIPTION "desktop notifications for Node.js
This Node.js module asks for the user's permission to show notifications,
posts notifications with an optional action button through the desktop's
notification service on the session bus, and reports how the user responded.")
set(CPACK_DEBIAN_NODE-LUNVERY_PACKAGE_NAME node-lunvery)
set(CPACK_COMPONENT_NODE-LUNVERY_DESCRIPTION "notification permission snapshot for Node.js
This Node.js module reads, synchronously, whether the application may show
notifications and in which alert style, from the desktop's notification
service on the session bus.")
set(CPACK_DEBIAN_NODE-CORVATCH_PACKAGE_NAME node-corvatch)
set(CPACK_COMPONENT_NODE-CORVATCH_DESCRIPTION "quit requests reported to Node.js
This Node.js module reports requests to quit the application (signals from
the user, from other programs and from the session ending) to a JavaScript
callback, and holds back quits sent by chosen applications so that the
program can finish its work first.")
# Loaded at run time, to sound a notification posted through GNOME Shell's
# own interface; without it that notification only comes silently.
set(CPACK_DEBIAN_NODE-PINDREL_PACKAGE_RECOMMENDS libcanberra0)
foreach(addon PINDREL LUNVERY CORVATCH)
  set(CPACK_DEBIAN_NODE-${addon}_PACKAGE_SECTION javascript)
  set(CPACK_DEBIAN_NODE-${addon}_PACKAGE_DEPENDS "nodejs (>= 12.22)")
endforeach()

include(CPack)
