# Helpers that keep every layer, test and benchmark declared the same way.

# ondrix_add_layer(<layer> DEPS <libs...>)
# One static library per source folder, named ondrix_<layer>; sources are the
# .cpp files of the folder (and its sub-folders). src/ is the include root.
function(ondrix_add_layer layer)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(ondrix_${layer} STATIC ${_srcs})
  target_include_directories(ondrix_${layer} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(ondrix_${layer} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ONDRIX_LAYERS ondrix_${layer})
endfunction()

# ondrix_add_test(<name> SOURCES <files...> LIBS <libs...> [THREADED])
# One GoogleTest program; its tests are discovered by CTest. THREADED programs
# also run in the TSan build.
function(ondrix_add_test name)
  cmake_parse_arguments(ARG "THREADED" "" "SOURCES;LIBS" ${ARGN})
  if(ONDRIX_THREADED_TESTS_ONLY AND NOT ARG_THREADED)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ONDRIX_SANITIZE)
    # Test code is mostly expanded assertion and JSON templates: unoptimised
    # it builds a third faster, while the layers under test keep their level.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(ONDRIX_TEST_PCH)
    # GoogleTest's header, precompiled by the first test program and reused by
    # the others (they all compile with the same flags), saves about a tenth
    # of the test programs' compile time. JSON is left out: a larger header
    # file costs more to load in every test than it saves in the few that use
    # JSON.
    get_property(_pchOwner GLOBAL PROPERTY ONDRIX_TEST_PCH_OWNER)
    if(_pchOwner)
      target_precompile_headers(${name} REUSE_FROM ${_pchOwner})
    else()
      target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
      set_property(GLOBAL PROPERTY ONDRIX_TEST_PCH_OWNER ${name})
    endif()
    if(CCACHE_PROGRAM)
      # ccache caches a compile that uses a precompiled header only with these
      # relaxations (the test sources use no date or time macros).
      set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
    endif()
  endif()
  set(_labels unit)
  if(ARG_THREADED)
    list(APPEND _labels threaded)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT 300)
  add_dependencies(ondrix_tests ${name})
endfunction()

# ondrix_add_fuzz_target(<name> SOURCES <files...> LIBS <libs...>)
# One fuzz target, the program fuzz_<name>, whose seed corpus is
# fuzz/corpus/<name>/. In the libFuzzer build (ONDRIX_SANITIZE=fuzzer) it
# links libFuzzer; in the other builds it links the replay driver, and CTest
# runs it over its corpus as the test fuzz_<name>_replay.
function(ondrix_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(ONDRIX_THREADED_TESTS_ONLY)
    return()
  endif()
  set(_target fuzz_${name})
  add_executable(${_target} ${ARG_SOURCES})
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS} ondrix_fuzz_support)
  add_dependencies(ondrix_fuzz_targets ${_target})
  if(ONDRIX_SANITIZE STREQUAL "fuzzer")
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${_target} PRIVATE ondrix_fuzz_replay)
    add_test(NAME ${_target}_replay COMMAND ${_target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(${_target}_replay PROPERTIES LABELS unit TIMEOUT 300)
    add_dependencies(ondrix_tests ${_target})
  endif()
endfunction()

# ondrix_add_bench(<name> SOURCES <files...> LIBS <libs...>)
function(ondrix_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  add_dependencies(ondrix_benchmarks ${name})
endfunction()
