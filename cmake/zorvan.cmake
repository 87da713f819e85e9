# Helpers that keep each package's CMakeLists.txt to a line or two.
#
# zorvan_package(NAME DEPS ...): a static library from every *.cc in the
# current folder except *_test.cc and *_fuzz.cc, plus a GoogleTest executable
# from the *_test.cc files when there are any.
function(zorvan_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  if(srcs)
    set(scope PUBLIC)
    add_library(${name} STATIC ${srcs})
  else()
    # A package with headers only (or none yet).
    set(scope INTERFACE)
    add_library(${name} INTERFACE)
  endif()
  target_include_directories(${name} ${scope}
    ${PROJECT_SOURCE_DIR}/apps/cli/internal
    ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} ${P_DEPS})
  if(ZORVAN_TEST_HOOKS)
    target_compile_definitions(${name} ${scope} ZORVAN_TEST_HOOKS=1)
  endif()
  zorvan_tests(${name} ${name} ${P_TEST_DEPS})
endfunction()

# zorvan_tests(NAME LIBS...): NAME_test from the *_test.cc files of this folder
# (with ZORVAN_BUILD_TESTS only).
function(zorvan_tests name)
  if(NOT ZORVAN_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test
      PROPERTIES TIMEOUT 300 ENVIRONMENT "ZORVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
