# vorlith_component(<name> [PUBLIC <libs...>] [PRIVATE <libs...>]
#                   [TEST_DEPS <libs...>] [PCH <headers...>] [TEST_TIMEOUT <seconds>])
# One static library per component folder: include/ is public, src/*.cpp
# are its sources, tests/*.cpp become one test executable "<name>-tests"
# (with the shared test support of testkit/support).
# PUBLIC is what the public headers need; PRIVATE what only src/ uses. The
# tests see src/ too, so they also get the PRIVATE libraries.
# PCH lists the heavy headers most sources of the component include, used
# when VORLITH_PCH is on; the tests precompile the same list plus GoogleTest.
# TEST_TIMEOUT raises the limit below for a component whose tests compute
# for seconds at a time.
# How long ctest lets one test run. A test waits at most a minute for what
# it expects (testkit/support's kLongWait; a call waits its request's
# deadline, by default that minute, and then the minute again). This leaves
# room for a slow test's own work and for a wait or two that run out, so a
# test reports what it missed instead of being cut off.
set(VORLITH_TEST_TIMEOUT 300)

function(vorlith_component name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "PUBLIC;PRIVATE;TEST_DEPS;PCH" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT ${VORLITH_TEST_TIMEOUT})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  vorlith_warnings(${name})
  if(ARG_PCH)
    vorlith_precompile(${name} ${ARG_PCH})
  endif()
  if(VORLITH_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_PRIVATE} ${ARG_TEST_DEPS}
                                                  vorlith-testkit-support
                                                  GTest::gtest GTest::gmock GTest::gtest_main)
      vorlith_warnings(${name}-tests)
      if(ARG_PCH)
        vorlith_precompile(${name}-tests ${ARG_PCH} <gtest/gtest.h>)
      endif()
      gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT} LABELS ${name})
    endif()
  endif()
endfunction()

# vorlith_precompile(<target> <headers...>)
function(vorlith_precompile target)
  if(VORLITH_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  endif()
endfunction()
