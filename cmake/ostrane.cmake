# ostrane_library(<name> SOURCES ... [DEPS ...])
# One static library per package; includes resolve from the repository root.
function(ostrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ostrane_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary registered with CTest.
function(ostrane_test name)
  if(NOT OSTRANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "unit;${ARG_LABELS}"
    ENVIRONMENT "OSTRANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# ostrane_bench(<name> SOURCES ... [DEPS ...])
function(ostrane_bench name)
  if(NOT OSTRANE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# ostrane_embed(<target> <symbol> <file>)
# Links the bytes of <file> into <target> as `extern "C" const char <symbol>[]`
# and `<symbol>_end[]` (one past the last byte), without a code generator: the
# assembler includes the file, and the object is rebuilt when the file changes.
function(ostrane_embed target symbol file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "ostrane_embed: ${file} does not exist")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cc")
  file(WRITE "${out}.tmp"
    "// Generated: the bytes of ${file}.\n"
    "__asm__(\".section .rodata\\n\"\n"
    "        \".global ${symbol}\\n\"\n"
    "        \".balign 16\\n\"\n"
    "        \"${symbol}:\\n\"\n"
    "        \".incbin \\\"${file}\\\"\\n\"\n"
    "        \".global ${symbol}_end\\n\"\n"
    "        \"${symbol}_end:\\n\"\n"
    "        \".byte 0\\n\"\n"
    "        \".previous\\n\");\n")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# ostrane_fuzz(<name> SOURCES ... [DEPS ...])
# A libFuzzer entry point (LLVMFuzzerTestOneInput) with its seed corpus in
# fuzz/corpus/<name>. The fuzz flavour (scripts/build.sh fuzz) links it with
# libFuzzer; the test flavour links it with a replay driver that CTest runs
# over the corpus, so every input ever kept stays a regression test.
function(ostrane_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(OSTRANE_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(ostrane_fuzz_targets ${name})
  elseif(OSTRANE_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 120 LABELS "unit;fuzz")
  endif()
endfunction()
