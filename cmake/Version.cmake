# The release version, set here and nowhere else. CMakeLists.txt includes
# this file before project(); a script gets the version with
#
#   cmake -P cmake/Version.cmake
#
# which prints it, and nothing else, on standard output.
set(TAVRIN_VERSION 1.2)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # message() writes to standard error; echo gives the script a clean line.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${TAVRIN_VERSION})
endif()
