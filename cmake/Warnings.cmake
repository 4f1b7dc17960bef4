# The warnings the project's own code is compiled with, as a target that
# the project's libraries pass on to what links them and that executables
# and modules linking none of them take themselves. Code of others that
# the build compiles (GoogleTest for Windows) keeps its own.
#
#   TAVRIN_WARNINGS_AS_ERRORS   any of these warnings fails the build.

option(TAVRIN_WARNINGS_AS_ERRORS "Fail the build on a warning in the project's own code" OFF)

add_library(tavrin_warnings INTERFACE)
# C and C++ only: the Windows resource compiler takes no such options.
target_compile_options(tavrin_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wshadow>
  $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${TAVRIN_WARNINGS_AS_ERRORS}>>:-Werror>)
