# Sanitizer and fuzzing builds (native only).
#
#   TAVRIN_SANITIZE        AddressSanitizer with leak detection and
#                          UndefinedBehaviorSanitizer, in everything the build
#                          compiles: the tool, the tests and the fixture
#                          modules the tool loads. The first report ends the
#                          process with a failure.
#   TAVRIN_BUILD_FUZZERS   the libFuzzer targets of fuzz/ (clang), with the
#                          project's sources instrumented for them.
#   TAVRIN_FUZZ_COVERAGE   those targets with coverage mapping as well.

option(TAVRIN_SANITIZE "Build with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAVRIN_BUILD_FUZZERS "Build the libFuzzer targets (clang)" OFF)
option(TAVRIN_FUZZ_COVERAGE "Build the fuzz targets with coverage mapping, for scripts/fuzz --coverage" OFF)

set(TAVRIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# What every test process gets, so that a report fails the test instead of
# scrolling past: the tool and the fixture servers inherit it from the
# end-to-end harness. A server that crashes on purpose must end the tool by
# its signal, as it does without the sanitizers, so the sanitizer leaves
# SIGSEGV alone; every bad access it instruments is still reported before
# it happens.
set(TAVRIN_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:handle_segv=0"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")

if((TAVRIN_SANITIZE OR TAVRIN_BUILD_FUZZERS) AND WIN32)
  message(FATAL_ERROR "The sanitizer and fuzzing builds are native only")
endif()

if(TAVRIN_SANITIZE OR TAVRIN_BUILD_FUZZERS)
  add_compile_options(${TAVRIN_SANITIZER_FLAGS} -g)
  add_link_options(${TAVRIN_SANITIZER_FLAGS})
endif()

if(TAVRIN_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang's libFuzzer: configure with the fuzz preset")
  endif()
  # Coverage feedback from the project's own code; only the fuzz targets
  # link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(TAVRIN_FUZZ_COVERAGE)
    # File names in the report are relative to the source root, however the
    # file-prefix map above shortened them.
    add_compile_options(-fprofile-instr-generate -fcoverage-mapping
                        -fcoverage-compilation-dir=${CMAKE_SOURCE_DIR})
    add_link_options(-fprofile-instr-generate)
  endif()
endif()

# Sets the sanitizer environment on the tests named.
function(tavrin_sanitized_tests)
  if(TAVRIN_SANITIZE OR TAVRIN_BUILD_FUZZERS)
    set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT "${TAVRIN_SANITIZER_ENVIRONMENT}")
  endif()
endfunction()
