# One static library per folder: include/<name>/ is public, src/ is private,
# tests/*_test.cpp become one test binary run by ctest, bench/*.cpp become
# benchmark programs (built, never run by ctest), fuzz/*_fuzz.cpp become fuzz
# targets (koru_fuzzers below).
#
#   koru_library(NAME koru_common DEPS koru::asio ... PRIVATE_DEPS ...)
#   koru_tests(NAME koru_common DEPS ...)
#
# EXCLUDE takes a regular expression of sources (below src/) that a second,
# smaller library of the same folder builds instead.
# GCC 12's optimizer reports bounds it cannot prove inside inlined
# std::string and std::vector code of some tests and their peers (long
# literal strings built in place): false warnings of the library, not of our
# code. Off for the test targets named, in optimized GCC builds only; the
# program, the core and the benchmarks keep every warning.
function(koru_quiet_false_bounds)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(t IN LISTS ARGN)
      target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
    endforeach()
  endif()
endfunction()

function(koru_library)
  cmake_parse_arguments(ARG "" "NAME;EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${CMAKE_CURRENT_SOURCE_DIR}/src/${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    message(STATUS "${ARG_NAME}: no sources yet, skipped")
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${srcs})
  target_include_directories(${ARG_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # Named through the include path, so the generated wrapper holds no absolute
  # path and a clone in another folder shares the compiler cache.
  target_precompile_headers(${ARG_NAME} PRIVATE <pch.hpp>)
endfunction()

# Every tests/*_test.cpp of a folder goes into one test binary; tests/support/*.cpp
# are shared helpers linked into it.
function(koru_tests)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "DEPS" ${ARGN})
  if(NOT TARGET ${ARG_NAME})
    return()
  endif()
  # Tests mirror src/'s folders: tests/<folder>/<name>_test.cpp.
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT tests)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(support_target "")
  if(support)
    set(support_target ${ARG_NAME}_test_support)
    add_library(${support_target} STATIC ${support})
    target_include_directories(${support_target} PUBLIC
      ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${support_target} PUBLIC ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_precompile_headers(${support_target} REUSE_FROM ${ARG_NAME})
  endif()
  include(GoogleTest)
  # One test binary per folder: a binary per file would link the library and
  # everything under it again for each file, which costs minutes and gigabytes
  # in the sanitized build. ctest still runs every test case on its own.
  set(test_target ${ARG_NAME}_tests)
  add_executable(${test_target} ${tests})
  target_include_directories(${test_target} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${test_target} PRIVATE ${ARG_NAME} ${ARG_DEPS} ${support_target}
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${test_target} REUSE_FROM ${ARG_NAME})
  koru_quiet_false_bounds(${test_target} ${support_target})
  # A case that GoogleTest skipped is reported by ctest as skipped, not passed.
  gtest_discover_tests(${test_target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endfunction()

function(koru_benchmarks)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  if(NOT KORU_BENCHMARKS OR NOT TARGET ${ARG_NAME})
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${ARG_NAME} ${ARG_DEPS} benchmark::benchmark)
    # Benchmarks may use the tests' stand-ins (tests/support) for layers the
    # build does not have.
    if(TARGET ${ARG_NAME}_test_support)
      target_link_libraries(${stem} PRIVATE ${ARG_NAME}_test_support)
    endif()
  endforeach()
endfunction()

# Every fuzz/<name>_fuzz.cpp of a folder is a fuzz target: it defines
# LLVMFuzzerTestOneInput and keeps its seeds in fuzz/corpus/<name>_fuzz/.
# With KORU_FUZZ (clang, scripts/fuzz) it links libFuzzer and searches by
# hand; in every other build it links the replay driver, and ctest runs it
# over its seeds and a fixed set of their mutations (KORU_FUZZ_REPLAY_RUNS
# each; RUNS <name>=<n> sets fewer for a target whose inputs are slow).
#
#   koru_fuzzers(NAME koru_proxy RUNS vless_encryption_handshake_fuzz=20)
function(koru_fuzzers)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;RUNS" ${ARGN})
  if(NOT TARGET ${ARG_NAME})
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_include_directories(${stem} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${stem} PRIVATE ${ARG_NAME} ${ARG_DEPS} koru_fuzz_support)
    target_precompile_headers(${stem} REUSE_FROM ${ARG_NAME})
    koru_quiet_false_bounds(${stem})
    # Targets may use the tests' helpers (tests/support), as benchmarks do.
    if(TARGET ${ARG_NAME}_test_support)
      target_link_libraries(${stem} PRIVATE ${ARG_NAME}_test_support)
    endif()
    if(KORU_FUZZ)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${stem} PRIVATE koru_fuzz_replay)
      set(runs ${KORU_FUZZ_REPLAY_RUNS})
      foreach(entry ${ARG_RUNS})
        if(entry MATCHES "^${stem}=([0-9]+)$")
          set(runs ${CMAKE_MATCH_1})
        endif()
      endforeach()
      add_test(NAME fuzz_replay.${stem}
        COMMAND ${stem} -runs=${runs} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(fuzz_replay.${stem} PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()

# Tests that change network settings (TUN devices, routes, port 53, the
# resolver file): tests/netns/*_nstest.cpp become <name>_netns_tests, whose
# main() first moves the process into a network and mount namespace of its
# own. They skip where that is not allowed.
function(koru_netns_tests)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "DEPS" ${ARGN})
  if(NOT TARGET ${ARG_NAME})
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/netns/*_nstest.cpp)
  if(NOT tests)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(test_target ${ARG_NAME}_netns_tests)
  add_executable(${test_target} ${tests} ${PROJECT_SOURCE_DIR}/koru-common/tests/netns_main/netns_main.cpp)
  target_include_directories(${test_target} PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/koru-common/tests)
  target_link_libraries(${test_target} PRIVATE ${ARG_NAME} ${ARG_DEPS} GTest::gtest GTest::gmock)
  if(TARGET ${ARG_NAME}_test_support)
    target_link_libraries(${test_target} PRIVATE ${ARG_NAME}_test_support)
  endif()
  target_precompile_headers(${test_target} REUSE_FROM ${ARG_NAME})
  koru_quiet_false_bounds(${test_target})
  include(GoogleTest)
  # One process for all: the namespace is the process's. Without the right
  # to make one (not root) the program exits 77: skipped.
  add_test(NAME ${test_target} COMMAND ${test_target} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set_tests_properties(${test_target} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()
