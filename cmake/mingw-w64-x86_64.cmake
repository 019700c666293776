# SPDX-License-Identifier: MIT
# Cross-builds for Windows x86-64 with Debian's MinGW-w64 (posix threads).
# PORTLANTERN_WINDOWS_PREFIX is the prefix scripts/windows-toolchain made:
# Qt under qt/, zlib, libqrencode and Boost's headers under include/ and lib/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The toolchain file is read again for each try_compile: pass the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PORTLANTERN_WINDOWS_PREFIX)
if(NOT PORTLANTERN_WINDOWS_PREFIX AND DEFINED ENV{PORTLANTERN_WINDOWS_PREFIX})
    set(PORTLANTERN_WINDOWS_PREFIX "$ENV{PORTLANTERN_WINDOWS_PREFIX}")
endif()

# Only the prefix and MinGW's own root are searched for headers, libraries and
# packages; the host's programs (moc, pkg-config) are still found on the host.
set(CMAKE_FIND_ROOT_PATH ${PORTLANTERN_WINDOWS_PREFIX} ${PORTLANTERN_WINDOWS_PREFIX}/qt
                         /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's build tools (moc, rcc, uic) are the host's, of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads the prefix's .pc files only, never the host's.
if(PORTLANTERN_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${PORTLANTERN_WINDOWS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
# Boost's headers come through the prefix (include/boost), found by CMake's
# FindBoost rather than the host's BoostConfig, which names host libraries.
set(Boost_NO_BOOST_CMAKE ON)
