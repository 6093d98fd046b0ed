# Headers nearly every unit of ours includes, compiled once per target.
set(OSTREL_PCH_HEADERS
  <string> <vector> <optional> <memory> <functional> <map> <mutex> <chrono> <fmt/format.h>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/post.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/channel.hpp>
  <boost/system/result.hpp>)

# ostrel_test_suite(<name> DIR <folder> LIBS <targets...>)
# One test executable per folder of tests/: every *_test.cpp below it.
function(ostrel_test_suite name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # The files of a suite compile in batches, each batch as one unit: the
  # templates they share (gtest, Asio, the code under test) are instantiated
  # once per batch instead of once per file. Helpers at namespace scope must
  # therefore have names of their own across a suite's files.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the files of a batch for headers (the batch's own file
    # includes them) and warns about their local types held by templates.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # A suite of one or two files gains nothing from a precompiled header. The
  # clang tree builds the suites in CI; g++ 12 with the standard headers
  # precompiled warns falsely (-Warray-bounds) on some string concatenations.
  list(LENGTH srcs count)
  if(count GREATER 2 AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(extra)
    if(ostrel_core IN_LIST ARG_LIBS)
      set(extra <nlohmann/json.hpp>)
    endif()
    target_precompile_headers(${name} PRIVATE ${OSTREL_PCH_HEADERS} ${extra} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # Tests find the tree and the built programs through these.
  target_compile_definitions(${name} PRIVATE
    OSTREL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(OSTREL_SANITIZE)
    target_compile_definitions(${name} PRIVATE OSTREL_TEST_SANITIZED=1)
  endif()
  if(OSTREL_WHOLE_SUITES)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS unit ENVIRONMENT "OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit ENVIRONMENT "OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# ostrel_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(ostrel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
