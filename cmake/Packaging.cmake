# Installing makes the packaged layout: one relocatable folder holding the
# programs with their resources beside them, which is how the program finds
# them (see backend/layout.h):
#
#   zavrix, zavrix-service, zavrix-window-gtk.so
#   frontend/            the page, with the third-party files and fonts the page build adds
#   backend/*.enc        sealed prompt files, when there are any
#   share/applications/zavrix.desktop, share/icons/hicolor/.../zavrix.*
#   install-desktop-entry.sh
#
# What the program writes goes to zavrix_data/ in that folder, so it must be
# writable by the user. Everything is in the component "zavrix".

set(_zavrix_programs)
foreach(_program zavrix zavrix-service)
  if(TARGET ${_program})
    list(APPEND _zavrix_programs ${_program})
  endif()
endforeach()
install(TARGETS ${_zavrix_programs} RUNTIME DESTINATION . COMPONENT zavrix)
if(TARGET zavrix-window-gtk)
  install(TARGETS zavrix-window-gtk LIBRARY DESTINATION . COMPONENT zavrix)
endif()

# frontend/ beside the executable marks the folder as packaged, so it is made
# even when there is nothing to put in it. The folder is read at install time:
# files the page build adds later (vendor/, fonts) are taken along.
install(DIRECTORY DESTINATION frontend COMPONENT zavrix)
if(EXISTS ${PROJECT_SOURCE_DIR}/frontend)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/frontend/ DESTINATION frontend COMPONENT zavrix
          PATTERN node_modules EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/backend/ DESTINATION backend COMPONENT zavrix
        FILES_MATCHING PATTERN "*.enc")

install(FILES ${PROJECT_SOURCE_DIR}/desktop/packaging/zavrix.desktop
        DESTINATION share/applications COMPONENT zavrix)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/desktop/packaging/install-desktop-entry.sh
        DESTINATION . COMPONENT zavrix)
foreach(_size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/frontend/icons/icon-${_size}.png
          DESTINATION share/icons/hicolor/${_size}x${_size}/apps RENAME zavrix.png
          OPTIONAL COMPONENT zavrix)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/frontend/icons/icon.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME zavrix.svg
        OPTIONAL COMPONENT zavrix)

# `cpack` (or the "package" target) packs that folder into
# zavrix-<version>-linux-<arch>.tar.gz, with the folder at its top.
set(CPACK_PACKAGE_NAME zavrix)
set(CPACK_PACKAGE_VENDOR Zavrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop trainer for course salespeople")
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "zavrix-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};zavrix;/")
include(CPack)
