# Node-API addons: shared libraries named <name>.node, built against the
# Node.js headers, never linked against libnode (the host provides the
# napi_* and uv_* symbols when it loads the module).
find_path(NODE_API_INCLUDE_DIR node_api.h PATHS /usr/include/node REQUIRED)
find_program(NODE_EXECUTABLE node REQUIRED)

# The package's index.js loads build/Release/<name>.node when it is there,
# as npm packages with native parts do. A packaging build turns this off, so
# that it never replaces the module of the developer's own build.
option(NODE_ADDON_LOCAL_COPY "Copy each built addon into its package folder" ON)

# Compiler settings of addon code, for the module itself and for object
# libraries whose code goes into one.
function(node_addon_compile_settings target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PRIVATE ${NODE_API_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=8)
endfunction()

#   add_node_addon(<target> [NO_PACKAGE_COPY] <sources or object libraries>...)
# NO_PACKAGE_COPY: a test build of an addon, which stays in the build tree
# and never replaces the package's module.
function(add_node_addon target)
  cmake_parse_arguments(NA "NO_PACKAGE_COPY" "" "" ${ARGN})
  set(sources "")
  set(objects "")
  foreach(item IN LISTS NA_UNPARSED_ARGUMENTS)
    if(TARGET ${item})
      list(APPEND objects ${item})
    else()
      list(APPEND sources ${item})
    endif()
  endforeach()
  add_library(${target} MODULE ${sources})
  target_link_libraries(${target} PRIVATE ${objects})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".node")
  node_addon_compile_settings(${target})
  # Undefined napi_* symbols are resolved by the host at load time.
  target_link_options(${target} PRIVATE -Wl,--allow-shlib-undefined)
  # An addon's threads, signal handlers and callbacks outlive the environment
  # that loaded it (a worker thread may end first, and Node then closes the
  # module): it stays mapped for the life of the process.
  target_link_options(${target} PRIVATE -Wl,-z,nodelete)
  # Standard-library templates carry default visibility whatever the compiler
  # flags say; the version script keeps the module's dynamic symbols to the
  # two Node-API entry points.
  set(exports ${PROJECT_SOURCE_DIR}/cmake/node-addon-exports.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  # Only a plain build puts its module into the package folder: a sanitizer
  # build's module cannot be loaded by a plain node.
  if(NODE_ADDON_LOCAL_COPY AND SANITIZE STREQUAL "" AND NOT FUZZ AND NOT NA_NO_PACKAGE_COPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_SOURCE_DIR}/packages/${target}/build/Release
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${PROJECT_SOURCE_DIR}/packages/${target}/build/Release/)
  endif()
endfunction()

# Registers a `node --test` suite as a CTest test, labelled "node" (the
# sanitizer stage runs these with its runtime preloaded into node). Extra
# environment entries may follow ENV; the built addons are found through
# <NAME>_ADDON variables.
function(add_node_test name file)
  cmake_parse_arguments(NT "" "" "ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --test ${file})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${NT_ENV}" LABELS node)
endfunction()
