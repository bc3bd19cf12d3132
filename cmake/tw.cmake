include(GoogleTest)

# tw_library(<target> SOURCES <files...> DEPS <targets...>)
# One library per package folder; the include root is the repository root, so headers are
# included by their path ("internal/base/context.h").
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tw_test_library(<target> SOURCES <files...> DEPS <targets...>)
# A library only tests link. Without TW_BUILD_TESTS it is defined but left out of the default
# build.
function(tw_test_library name)
  tw_library(${name} ${ARGN})
  if(NOT TW_BUILD_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tw_test(<target> SOURCES <files...> DEPS <targets...>)
# A GoogleTest executable whose cases are registered with CTest one by one. Without
# TW_BUILD_TESTS the executable is still defined (so a folder's further settings on it hold) but
# is neither built by default nor registered.
function(tw_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TW_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TW_BUILD_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
      ENVIRONMENT "TW_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
