# SPDX-License-Identifier: MIT
# Runs at install time of the Windows build: copies beside the programs every
# DLL they and their Qt plugins import, as windeployqt would (it does not run
# on a Linux host). The DLLs are found by reading the import tables with
# MinGW's objdump, in the folders the build took them from. Set by the
# install(CODE) before this script: PORTLANTERN_EXECUTABLES,
# PORTLANTERN_PLUGINS (pairs of a plugin's folder and its file),
# PORTLANTERN_DLL_DIRS, PORTLANTERN_OBJDUMP, PORTLANTERN_STRIP,
# PORTLANTERN_SYSTEM_IMPORT_LIBS (MinGW's folder of import libraries) and
# PORTLANTERN_DLL_NAMES (a scratch folder).

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${PORTLANTERN_OBJDUMP}")

set(destination "${CMAKE_INSTALL_PREFIX}")
set(plugin_files)
set(copies)
set(plugins ${PORTLANTERN_PLUGINS})
while(plugins)
    list(POP_FRONT plugins folder file)
    file(INSTALL "${file}" DESTINATION "${destination}/${folder}")
    list(APPEND plugin_files "${file}")
    get_filename_component(name "${file}" NAME)
    list(APPEND copies "$ENV{DESTDIR}${destination}/${folder}/${name}")
endwhile()

# CMake looks an imported DLL up by its name in lower case, as Windows
# would match it; on Linux, Qt6Core.dll is then not found. So the search
# goes through a folder of links named in lower case, the first folder's
# DLL winning, as on the search path. Installs from the same build (several
# cpack runs at once) share that folder, so each holds it until done.
file(LOCK "${PORTLANTERN_DLL_NAMES}.lock" GUARD PROCESS TIMEOUT 600)
file(REMOVE_RECURSE "${PORTLANTERN_DLL_NAMES}")
file(MAKE_DIRECTORY "${PORTLANTERN_DLL_NAMES}")
foreach(dir IN LISTS PORTLANTERN_DLL_DIRS)
    file(GLOB dlls LIST_DIRECTORIES false "${dir}/*.dll" "${dir}/*.DLL")
    foreach(dll IN LISTS dlls)
        get_filename_component(name "${dll}" NAME)
        string(TOLOWER "${name}" lower)
        if(NOT EXISTS "${PORTLANTERN_DLL_NAMES}/${lower}")
            file(CREATE_LINK "${dll}" "${PORTLANTERN_DLL_NAMES}/${lower}" SYMBOLIC)
        endif()
    endforeach()
endforeach()

# The API sets (api-ms-win-*, ext-ms-win-*) are names that Windows maps to
# its own DLLs; they exist as no file.
file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES ${PORTLANTERN_EXECUTABLES}
    MODULES ${plugin_files}
    DIRECTORIES "${PORTLANTERN_DLL_NAMES}"
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
    RESOLVED_DEPENDENCIES_VAR resolved
    UNRESOLVED_DEPENDENCIES_VAR unresolved)

# A DLL not found in those folders must be one of Windows' own: MinGW has an
# import library for each of those (KERNEL32.dll: libkernel32.a).
set(missing)
foreach(name IN LISTS unresolved)
    string(TOLOWER "${name}" lower)
    string(REGEX REPLACE "\\.dll$" "" stem "${lower}")
    if(NOT EXISTS "${PORTLANTERN_SYSTEM_IMPORT_LIBS}/lib${stem}.a")
        list(APPEND missing "${name}")
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "Not found in ${PORTLANTERN_DLL_DIRS}, and not Windows' own: ${missing}")
endif()

foreach(link IN LISTS resolved)
    # The DLL itself, under its own name.
    file(REAL_PATH "${link}" dll)
    file(INSTALL "${dll}" DESTINATION "${destination}")
    get_filename_component(name "${dll}" NAME)
    list(APPEND copies "$ENV{DESTDIR}${destination}/${name}")
endforeach()
file(LOCK "${PORTLANTERN_DLL_NAMES}.lock" RELEASE)

# The DLLs come with their debugging sections; a stripped install (cpack)
# drops them, as it does the programs'.
if(CMAKE_INSTALL_DO_STRIP)
    foreach(copy IN LISTS copies)
        execute_process(COMMAND "${PORTLANTERN_STRIP}" --strip-unneeded "${copy}"
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
