# Dear ImGui for the window: Debian's package (1.86, with its GLFW and OpenGL 3 backends built
# in) by default on Linux; on macOS, or with DROVASK_IMGUI_SOURCE, its core and those two
# backends built from source: the release the repository carries in third_party, or the folder
# DROVASK_IMGUI_DIR names. Nothing is fetched. Either way the target is drovask_imgui.

if(APPLE)
  set(_imgui_source_default ON)
else()
  set(_imgui_source_default OFF)
endif()
option(DROVASK_IMGUI_SOURCE "Build Dear ImGui from source instead of using the system's package"
  ${_imgui_source_default})
set(DROVASK_IMGUI_DIR "" CACHE PATH
  "Dear ImGui source folder (implies DROVASK_IMGUI_SOURCE); empty: third_party/imgui-1.92.9b")

add_library(drovask_imgui INTERFACE)
if(NOT DROVASK_IMGUI_SOURCE AND NOT DROVASK_IMGUI_DIR)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  target_link_libraries(drovask_imgui INTERFACE PkgConfig::IMGUI)
  return()
endif()

if(DROVASK_IMGUI_DIR)
  get_filename_component(_imgui "${DROVASK_IMGUI_DIR}" ABSOLUTE)
else()
  set(_imgui "${CMAKE_SOURCE_DIR}/third_party/imgui-1.92.9b")
endif()
if(NOT EXISTS "${_imgui}/imgui.h" OR NOT EXISTS "${_imgui}/backends/imgui_impl_glfw.cpp")
  message(FATAL_ERROR "No Dear ImGui source with its backends at ${_imgui}")
endif()
add_library(drovask_imgui_source STATIC
  ${_imgui}/imgui.cpp ${_imgui}/imgui_draw.cpp ${_imgui}/imgui_tables.cpp ${_imgui}/imgui_widgets.cpp
  ${_imgui}/backends/imgui_impl_glfw.cpp ${_imgui}/backends/imgui_impl_opengl3.cpp)
# Its own includes and ours alike: <imgui.h> and <backends/imgui_impl_glfw.h>.
target_include_directories(drovask_imgui_source SYSTEM PUBLIC ${_imgui})
# The OpenGL 3 backend loads the GL library itself at run time.
target_link_libraries(drovask_imgui_source PUBLIC glfw ${CMAKE_DL_LIBS})
target_link_libraries(drovask_imgui INTERFACE drovask_imgui_source)
