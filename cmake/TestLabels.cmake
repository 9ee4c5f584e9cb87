# Hardening stages choose their tests by CTest label (ctest -L tsan). Each
# such label also gets a target, tests-<label>, that builds every program its
# tests run, so a stage builds exactly what its label needs and a newly
# labelled test can never be left unbuilt.

#   add_labelled_target(<target> LABELS <label>...)
function(add_labelled_target target)
  cmake_parse_arguments(LT "" "" "LABELS" ${ARGN})
  foreach(label IN LISTS LT_LABELS)
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${target})
  endforeach()
endfunction()

#   add_gtest_suite(<executable> [TEST_PREFIX <prefix>] [LABELS <label>...]
#                   [ENVIRONMENT <NAME=value>...])
# Registers a GoogleTest executable's tests with CTest (discovered after the
# build), with these labels on top of their folder's, and these variables
# in their environment.
include(GoogleTest)
function(add_gtest_suite target)
  cmake_parse_arguments(GS "" "TEST_PREFIX" "LABELS;ENVIRONMENT" ${ARGN})
  set(args ${target})
  if(GS_TEST_PREFIX)
    list(APPEND args TEST_PREFIX "${GS_TEST_PREFIX}")
  endif()
  set(properties "")
  if(GS_LABELS)
    list(APPEND properties LABELS "${GS_LABELS}")
    add_labelled_target(${target} LABELS ${GS_LABELS})
  endif()
  if(GS_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${GS_ENVIRONMENT}")
  endif()
  if(properties)
    gtest_discover_tests(${args} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${args})
  endif()
endfunction()
