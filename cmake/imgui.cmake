# Dear ImGui for the window: Debian's package (1.86, with its GLFW and OpenGL 3 backends built
# in) by default on Linux; elsewhere, or with DROVASK_IMGUI_SOURCE, its core and those two
# backends built from source, from DROVASK_IMGUI_DIR when given, else fetched at the pinned tag.
# Either way the target is drovask_imgui.

if(APPLE)
  set(_imgui_source_default ON)
else()
  set(_imgui_source_default OFF)
endif()
option(DROVASK_IMGUI_SOURCE "Build Dear ImGui from source instead of using the system's package"
  ${_imgui_source_default})
set(DROVASK_IMGUI_DIR "" CACHE PATH
  "Dear ImGui source folder (implies DROVASK_IMGUI_SOURCE); empty: fetched at DROVASK_IMGUI_TAG")
set(DROVASK_IMGUI_TAG "v1.92.9b" CACHE STRING "Dear ImGui release fetched when no folder is given")

add_library(drovask_imgui INTERFACE)
if(NOT DROVASK_IMGUI_SOURCE AND NOT DROVASK_IMGUI_DIR)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  target_link_libraries(drovask_imgui INTERFACE PkgConfig::IMGUI)
  return()
endif()

include(FetchContent)
if(DROVASK_IMGUI_DIR)
  if(NOT EXISTS "${DROVASK_IMGUI_DIR}/imgui.h" OR NOT EXISTS "${DROVASK_IMGUI_DIR}/backends/imgui_impl_glfw.cpp")
    message(FATAL_ERROR "DROVASK_IMGUI_DIR: no Dear ImGui source with its backends at ${DROVASK_IMGUI_DIR}")
  endif()
  # FetchContent's own override: the folder stands in for the download.
  get_filename_component(FETCHCONTENT_SOURCE_DIR_IMGUI "${DROVASK_IMGUI_DIR}" ABSOLUTE)
endif()
FetchContent_Declare(imgui
  GIT_REPOSITORY https://github.com/ocornut/imgui.git
  GIT_TAG ${DROVASK_IMGUI_TAG}
  GIT_SHALLOW TRUE)
FetchContent_MakeAvailable(imgui)

add_library(drovask_imgui_source STATIC
  ${imgui_SOURCE_DIR}/imgui.cpp ${imgui_SOURCE_DIR}/imgui_draw.cpp
  ${imgui_SOURCE_DIR}/imgui_tables.cpp ${imgui_SOURCE_DIR}/imgui_widgets.cpp
  ${imgui_SOURCE_DIR}/backends/imgui_impl_glfw.cpp ${imgui_SOURCE_DIR}/backends/imgui_impl_opengl3.cpp)
# Its own includes and ours alike: <imgui.h> and <backends/imgui_impl_glfw.h>.
target_include_directories(drovask_imgui_source SYSTEM PUBLIC ${imgui_SOURCE_DIR})
# The OpenGL 3 backend loads the GL library itself at run time.
target_link_libraries(drovask_imgui_source PUBLIC glfw ${CMAKE_DL_LIBS})
target_link_libraries(drovask_imgui INTERFACE drovask_imgui_source)
