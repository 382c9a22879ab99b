# What the macOS application bundle carries besides its executable: Info.plist, the icon and the
# licence notices. They are made on every platform, so that a Linux build has them too (the
# tests of scripts/check-bundle assemble a bundle from them); a Mac build puts them into
# VelmorDrovask.app (drovask_bundle_resources).

set(DROVASK_BUNDLE_EXECUTABLE VelmorDrovask)
set(DROVASK_BUNDLE_NAME "Velmor Drovask")
set(DROVASK_BUNDLE_IDENTIFIER "ru.velmordrovask.launcher")
set(DROVASK_BUNDLE_ICON VelmorDrovask.icns)
# The self-update replaces the executable alone, and a bundle's signature binds the executable to
# Info.plist and Resources: so these stay byte for byte the same from release to release. The
# launcher's own version is the executable's (its log and its User-Agent), not this one; this
# changes only with a bundle that players must download whole.
set(DROVASK_BUNDLE_VERSION "1.0")
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${CMAKE_BINARY_DIR}/generated/Info.plist @ONLY)

# Licence notices, as Resources/Licenses/<name>.txt: the launcher's own (VelmorDrovask.txt), the
# licence of each component third_party carries as source (third_party/<name>/LICENSE.txt), and
# the notices of the libraries linked in (third_party/licenses/<name>.txt). scripts/check-bundle
# asks for the same names by the same rule.
set(_licenses ${CMAKE_BINARY_DIR}/bundle/Licenses)
set(DROVASK_BUNDLE_LICENSES "")
function(_drovask_notice source name)
  configure_file(${source} ${_licenses}/${name}.txt COPYONLY)
  set(DROVASK_BUNDLE_LICENSES ${DROVASK_BUNDLE_LICENSES} ${_licenses}/${name}.txt PARENT_SCOPE)
endfunction()
_drovask_notice(${CMAKE_SOURCE_DIR}/LICENSE VelmorDrovask)
file(GLOB _component_licenses ${CMAKE_SOURCE_DIR}/third_party/*/LICENSE.txt)
foreach(_file IN LISTS _component_licenses)
  get_filename_component(_dir ${_file} DIRECTORY)
  get_filename_component(_name ${_dir} NAME)
  _drovask_notice(${_file} ${_name})
endforeach()
file(GLOB _notices ${CMAKE_SOURCE_DIR}/third_party/licenses/*.txt)
foreach(_file IN LISTS _notices)
  get_filename_component(_name ${_file} NAME_WE)
  _drovask_notice(${_file} ${_name})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/third_party ${CMAKE_SOURCE_DIR}/third_party/licenses)
# A notice whose source is gone does not stay behind.
file(GLOB _copied ${_licenses}/*.txt)
foreach(_file IN LISTS _copied)
  if(NOT _file IN_LIST DROVASK_BUNDLE_LICENSES)
    file(REMOVE ${_file})
  endif()
endforeach()

# The icon, from the one image in the repository: iconutil on a Mac, png2icns (icnsutils) with
# ImageMagick elsewhere; where neither is at hand the Linux build goes on without it.
set(DROVASK_ICON_IMAGE ${CMAKE_SOURCE_DIR}/assets/icon.png)
set(DROVASK_BUNDLE_ICNS ${CMAKE_BINARY_DIR}/bundle/${DROVASK_BUNDLE_ICON})
if(APPLE)
  set(_icon_tools TRUE)
else()
  find_program(DROVASK_PNG2ICNS png2icns)
  find_program(DROVASK_CONVERT convert)
  if(DROVASK_PNG2ICNS AND DROVASK_CONVERT)
    set(_icon_tools TRUE)
  else()
    message(STATUS "No png2icns and ImageMagick: the bundle's icon is not made")
    set(_icon_tools FALSE)
  endif()
endif()
if(_icon_tools)
  add_custom_command(OUTPUT ${DROVASK_BUNDLE_ICNS}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${DROVASK_ICON_IMAGE} -DICNS=${DROVASK_BUNDLE_ICNS}
      -DWORK=${CMAKE_BINARY_DIR}/bundle/icon "-DPNG2ICNS=${DROVASK_PNG2ICNS}" "-DCONVERT=${DROVASK_CONVERT}"
      -P ${CMAKE_SOURCE_DIR}/cmake/icns.cmake
    DEPENDS ${DROVASK_ICON_IMAGE} ${CMAKE_SOURCE_DIR}/cmake/icns.cmake
    COMMENT "Making the bundle's icon")
  if(NOT APPLE)
    add_custom_target(drovask_icon ALL DEPENDS ${DROVASK_BUNDLE_ICNS})
  endif()
endif()

# Puts Info.plist, the icon and the notices into a bundle target's Contents.
function(drovask_bundle_resources target)
  target_sources(${target} PRIVATE ${DROVASK_BUNDLE_ICNS} ${DROVASK_BUNDLE_LICENSES})
  set_source_files_properties(${DROVASK_BUNDLE_ICNS} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_source_files_properties(${DROVASK_BUNDLE_LICENSES} PROPERTIES
    MACOSX_PACKAGE_LOCATION Resources/Licenses)
  # CMake configures this file once more for the bundle; nothing is left in it to replace.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${DROVASK_BUNDLE_EXECUTABLE}
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/generated/Info.plist)
endfunction()
