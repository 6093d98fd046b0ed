# ostrel_test_suite(<name> DIR <folder> LIBS <targets...>)
# One test executable per folder of tests/: every *_test.cpp below it.
function(ostrel_test_suite name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Tests find the tree and the built programs through these.
  target_compile_definitions(${name} PRIVATE
    OSTREL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTREL_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit ENVIRONMENT "OSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# ostrel_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(ostrel_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
