# What differs between the native and the Windows build, in one place.

# The system libraries under the platform layer and the support library;
# both pass them on to whatever links them.
add_library(tavrin_system_libs INTERFACE)
if(WIN32)
  target_link_libraries(tavrin_system_libs INTERFACE ole32 advapi32 shell32)
  # Executables and modules run alone on a clean Windows: no runtime DLLs.
  set(TAVRIN_STATIC_LINK_FLAGS -static -static-libgcc -static-libstdc++)
else()
  target_link_libraries(tavrin_system_libs INTERFACE ${CMAKE_DL_LIBS} pthread)
  set(TAVRIN_STATIC_LINK_FLAGS)
endif()

# An executable that loads server modules: it carries the platform layer,
# and natively exports it so the modules resolve the Win32 names from it.
function(tavrin_link_platform target)
  target_link_libraries(${target} PRIVATE tavrin_platform)
  target_link_options(${target} PRIVATE ${TAVRIN_STATIC_LINK_FLAGS})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
endfunction()

# A COM in-process server module named NAME.SUFFIX, built from SOURCES.
# Natively a shared object whatever its suffix; the Win32 names it calls
# are resolved from the tool that loads it. On Windows a DLL with
# undecorated 32-bit exports.
function(tavrin_add_server target output_name suffix)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output_name} SUFFIX ${suffix})
  target_link_libraries(${target} PRIVATE tavrin_platform_api tavrin_warnings)
  # A server writes the registry through the system's own functions.
  target_compile_definitions(${target} PRIVATE TAVRIN_SERVER_MODULE)
  if(WIN32)
    target_link_options(${target} PRIVATE ${TAVRIN_STATIC_LINK_FLAGS} -Wl,--kill-at)
    target_link_libraries(${target} PRIVATE advapi32)
  endif()
endfunction()
