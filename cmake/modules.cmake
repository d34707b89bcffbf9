# One static library per folder: every .cpp under src/ but the program's main.cpp is in it, every .cpp under
# tests/ is in its one test program, every .cpp under bench/ is a benchmark program
# and every .cpp under fuzz/ is a libFuzzer target. A folder with test-support/
# also makes the library <name>-test-support of what its tests and benchmarks
# share (temporary folders, loopback QUIC, the test clock); other components'
# tests link it through TEST_LIBS. Headers under a folder's private/ reach only
# its library and its own tests.
function(tavo_component name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS;TEST_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir}/src)
  # Headers under private/ are the library's own: its sources and its tests see them, its users don't.
  if(EXISTS ${dir}/private)
    target_include_directories(${name} PRIVATE ${dir}/private)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})

  if(TAVO_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(fuzzer ${fuzzers})
      get_filename_component(stem ${fuzzer} NAME_WE)
      add_executable(fuzz_${stem} ${fuzzer})
      target_link_libraries(fuzz_${stem} PRIVATE ${name})
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
    endforeach()
    return()
  endif()

  set(support "")
  if((TAVO_TESTS OR TAVO_BENCHMARKS) AND EXISTS ${dir}/test-support)
    set(support ${name}-test-support)
    file(GLOB_RECURSE support_sources CONFIGURE_DEPENDS ${dir}/test-support/*.cpp)
    add_library(${support} STATIC ${support_sources})
    target_include_directories(${support} PUBLIC ${dir}/test-support)
    target_link_libraries(${support} PUBLIC ${name})
  endif()

  if(TAVO_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${dir}/tests)
      if(EXISTS ${dir}/private)
        target_include_directories(${name}-tests PRIVATE ${dir}/private)
      endif()
      target_link_libraries(${name}-tests PRIVATE ${name} ${support} ${ARG_TEST_LIBS} GTest::gtest GTest::gmock
                            GTest::gtest_main)
      target_compile_definitions(${name}-tests PRIVATE TAVO_TEST_DATA="${dir}/tests/data")
      gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
    endif()
  endif()

  if(TAVO_BENCHMARKS)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    foreach(bench ${benches})
      get_filename_component(stem ${bench} NAME_WE)
      add_executable(bench_${stem} ${bench})
      target_link_libraries(bench_${stem} PRIVATE ${name} ${support} ${ARG_TEST_LIBS} benchmark::benchmark
                            benchmark::benchmark_main)
    endforeach()
  endif()
endfunction()
