# Shared build settings and helpers for every component.

set(CELLPROBE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
# GCC 12 reports false out-of-bounds positives inside inlined std::vector code at -O2;
# real out-of-bounds accesses are caught by the sanitizer build and the fuzzers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CELLPROBE_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(CELLPROBE_WERROR)
  list(APPEND CELLPROBE_WARNINGS -Werror)
endif()

if(CELLPROBE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CELLPROBE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CELLPROBE_FUZZ needs clang (libFuzzer)")
  endif()
  # Everything is instrumented for coverage; only fuzz targets link the fuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# cellprobe_warnings(target): the project's warning set.
function(cellprobe_warnings target)
  target_compile_options(${target} PRIVATE ${CELLPROBE_WARNINGS})
endfunction()

# cellprobe_library(name SOURCES ... [DEPS ...]): a static library of one component.
function(cellprobe_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  cellprobe_warnings(${name})
endfunction()

# cellprobe_test(name SOURCES ... [DEPS ...]): a GoogleTest program registered with CTest.
function(cellprobe_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(CELLPROBE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  cellprobe_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# cellprobe_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark program (not a test).
function(cellprobe_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CELLPROBE_BENCHMARKS OR CELLPROBE_FUZZ OR CELLPROBE_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  cellprobe_warnings(${name})
endfunction()

# cellprobe_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer target, built with CELLPROBE_FUZZ.
function(cellprobe_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CELLPROBE_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY CELLPROBE_FUZZERS ${name})
endfunction()

# cellprobe_embed(target file symbol): compiles a data file into target as a byte array
# `extern const unsigned char symbol[]; extern const std::size_t symbol_size;`.
function(cellprobe_embed target file symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/Embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
