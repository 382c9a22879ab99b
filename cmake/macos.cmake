# The oldest macOS the launcher runs on: the one setting for the compiler's deployment target,
# the bundle's LSMinimumSystemVersion, the static libraries scripts/macos-deps builds and the
# target of scripts/macos-check. Included before project(), so that the compiler checks already
# use it. 11.0 is the first macOS for arm64: every Apple Silicon Mac runs it, so it leaves out
# no machine the launcher is built for. Scripts read it with `cmake -P cmake/macos.cmake`, which
# prints it (a -DDROVASK_MACOS_MIN=… before -P overrides it, as on a configure).
set(DROVASK_MACOS_MIN "11.0" CACHE STRING
  "Oldest macOS the launcher runs on: deployment target and LSMinimumSystemVersion")
if(NOT DROVASK_MACOS_MIN MATCHES "^[1-9][0-9]*\\.[0-9]+(\\.[0-9]+)?$")
  message(FATAL_ERROR "DROVASK_MACOS_MIN must be a macOS version such as 11.0, not '${DROVASK_MACOS_MIN}'")
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${DROVASK_MACOS_MIN}")
  return()
endif()
set(CMAKE_OSX_DEPLOYMENT_TARGET "${DROVASK_MACOS_MIN}" CACHE STRING "Set from DROVASK_MACOS_MIN" FORCE)
