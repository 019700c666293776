# SPDX-License-Identifier: MIT
# The Windows installer: `cpack -G NSIS` in the Windows build makes
# portlantern-VERSION-win64.exe, a per-user installer (no administrator
# rights) written from NSIS.template.in beside this file.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_FILE_NAME "portlantern-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Portlantern)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Portlantern)
set(CPACK_NSIS_PACKAGE_NAME Portlantern)
set(CPACK_NSIS_DISPLAY_NAME Portlantern)
set(CPACK_NSIS_URL_INFO_ABOUT "${PROJECT_HOMEPAGE_URL}")
# CPack looks for NSIS.template.in on the module path before its own.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
