# Install rules. Two routes share them:
#  - the Debian packages (components vocrin and node-<addon>), which
#    `cmake --install` installs by default and CPack packs;
#  - the npm packages (components npm-<name>, installed only on request),
#    each a folder that `npm pack` turns into a tarball (scripts/package).
# A package folder holds package.json, index.js, index.d.ts and the stripped
# module or program under prebuilds/<platform>-<arch>/, where index.js looks.
include(GNUInstallDirs)

# Node's names for this machine (process.platform and process.arch).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(NODE_ARCH x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(NODE_ARCH arm64)
else()
  set(NODE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(NODE_PLATFORM_ARCH linux-${NODE_ARCH})
set(PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Writes <out> from the package.json in <dir>, with the project's version;
# further JSON members follow as key/value pairs (values are JSON). Its `cpu`
# stays as written: one npm package carries the builds of every architecture
# it names (scripts/package checks that they are all there).
function(stamp_package_json dir out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/package.json)
  file(READ ${dir}/package.json json)
  string(JSON json SET "${json}" version "\"${PROJECT_VERSION}\"")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs key value)
    string(JSON json SET "${json}" ${key} "${value}")
  endwhile()
  file(WRITE ${out} "${json}\n")
endfunction()

# The documents every Debian package carries in /usr/share/doc/<package>:
# the copyright file and its changelog (gzip without a time stamp, so that
# the package is reproducible).
function(debian_docs package)
  set(doc ${CMAKE_BINARY_DIR}/debian-doc/${package})
  set(PACKAGE ${package})
  configure_file(${PACKAGING_DIR}/changelog.in ${doc}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND gzip -9nf -k ${doc}/changelog
    DEPENDS ${doc}/changelog)
  add_custom_target(${package}-doc ALL DEPENDS ${doc}/changelog.gz)
  install(FILES ${PACKAGING_DIR}/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endfunction()

# A stripped install also drops the compiler's .comment section, as Debian's
# own packaging does (`cmake --install --strip` and CPack strip with plain
# strip). <file> is relative to the prefix; further arguments are passed to
# install(CODE), e.g. COMPONENT and EXCLUDE_FROM_ALL.
function(install_drop_comment file)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" ${ARGN})
endfunction()

# Install rules of an addon whose package folder is this directory: the
# Debian package node-<name> puts it where Node looks for arch-dependent
# modules, /usr/lib/<multiarch>/nodejs/<name>, and links it from
# /usr/lib/node/<name>, where Node builds other than Debian's look.
function(node_package name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR})
  set(stamped ${CMAKE_CURRENT_BINARY_DIR}/package/package.json)
  stamp_package_json(${src} ${stamped})
  set(files ${stamped} ${src}/index.js ${src}/index.d.ts ${PROJECT_SOURCE_DIR}/native/loader.js)
  set(module_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(dir ${CMAKE_INSTALL_LIBDIR}/nodejs/${name})
  install(FILES ${files} DESTINATION ${dir} COMPONENT node-${name})
  install(TARGETS ${name} LIBRARY DESTINATION ${dir}/prebuilds/${NODE_PLATFORM_ARCH}
    PERMISSIONS ${module_permissions} COMPONENT node-${name})
  install_drop_comment(${dir}/prebuilds/${NODE_PLATFORM_ARCH}/${name}.node COMPONENT node-${name})
  file(RELATIVE_PATH target /prefix/lib/node /prefix/${dir})
  set(link ${CMAKE_CURRENT_BINARY_DIR}/link/${name})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/link)
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION lib/node COMPONENT node-${name})
  debian_docs(node-${name})

  install(FILES ${files} ${src}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${name} COMPONENT npm-${name}
    EXCLUDE_FROM_ALL)
  install(TARGETS ${name} LIBRARY DESTINATION ${name}/prebuilds/${NODE_PLATFORM_ARCH}
    PERMISSIONS ${module_permissions} COMPONENT npm-${name} EXCLUDE_FROM_ALL)
  install_drop_comment(${name}/prebuilds/${NODE_PLATFORM_ARCH}/${name}.node COMPONENT npm-${name} EXCLUDE_FROM_ALL)
endfunction()
