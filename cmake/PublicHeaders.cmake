# What a product folder shows the folders above it: each target publishes
# an include directory of its own in the build tree that holds its public
# headers alone, as the users spell them ("regstore/SqliteStore.h"), each a
# one-line header that includes the real one. A header of the folder that
# is not listed stays out of reach of every other folder; the folder's own
# files include their private headers by bare name, from beside them.
#
#   tavrin_public_headers(TARGET [BARE] HEADER...)
#
# HEADER is a file of the calling folder. Users spell it with the folder's
# path from the source root, or with BARE by its name alone (Platform.h).
function(tavrin_public_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "BARE" "" "")
  set(root ${PROJECT_BINARY_DIR}/public/${target})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header IN LISTS arg_UNPARSED_ARGUMENTS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${folder}: no public header ${header}")
    endif()
    if(arg_BARE)
      set(spelled ${header})
    else()
      set(spelled ${folder}/${header})
    endif()
    file(CONFIGURE OUTPUT ${root}/${spelled}
         CONTENT "#include \"${CMAKE_CURRENT_SOURCE_DIR}/${header}\"\n")
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
