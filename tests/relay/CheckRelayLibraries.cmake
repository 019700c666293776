# SPDX-License-Identifier: MIT
# cmake -DRELAY=FILE -DWINDOW=FILE [-DOBJDUMP=TOOL -DDLL_DIR=DIR] -P CheckRelayLibraries.cmake
# The relay loads neither Widgets nor Gui nor D-Bus, directly or through the
# libraries it loads; the window, which does load them, shows that the check
# sees them. Linux: readelf -d, then the loader's whole set. Windows (a .exe):
# the import tables that MinGW's objdump reads, followed through Qt's DLLs in
# DLL_DIR.

cmake_minimum_required(VERSION 3.25)

# The names of the libraries a program needs and, transitively, theirs.
function(needed_libraries program out)
    if(program MATCHES "\\.exe$")
        set(pending "${program}")
        set(seen)
        while(pending)
            list(POP_FRONT pending file)
            execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE dump
                            COMMAND_ERROR_IS_FATAL ANY)
            string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
            foreach(import IN LISTS imports)
                string(REPLACE "DLL Name: " "" name "${import}")
                if(NOT name IN_LIST seen)
                    list(APPEND seen "${name}")
                    if(EXISTS "${DLL_DIR}/${name}")
                        list(APPEND pending "${DLL_DIR}/${name}")
                    endif()
                endif()
            endforeach()
        endwhile()
        set(${out} "${seen}" PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
    set(names)
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
        list(APPEND names "${name}")
    endforeach()
    file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${program}" RESOLVED_DEPENDENCIES_VAR resolved
         UNRESOLVED_DEPENDENCIES_VAR unresolved)
    foreach(path IN LISTS resolved unresolved)
        get_filename_component(name "${path}" NAME)
        list(APPEND names "${name}")
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The libraries among names that are Qt's module (Widgets, Gui, DBus).
function(qt_modules names out)
    set(found)
    foreach(name IN LISTS names)
        foreach(module Widgets Gui DBus)
            if(name MATCHES "^(lib)?Qt6${module}[.]")
                list(APPEND found ${module})
            endif()
        endforeach()
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

needed_libraries("${WINDOW}" window_needs)
qt_modules("${window_needs}" window_modules)
if(NOT "Widgets" IN_LIST window_modules OR NOT "Gui" IN_LIST window_modules)
    message(FATAL_ERROR "the check cannot see the window's Widgets and Gui: ${window_needs}")
endif()
message(STATUS "the window needs: ${window_needs}")

needed_libraries("${RELAY}" relay_needs)
message(STATUS "the relay needs: ${relay_needs}")
if(NOT relay_needs MATCHES "Qt6Network")
    message(FATAL_ERROR "the check did not read the relay's libraries: ${relay_needs}")
endif()
qt_modules("${relay_needs}" relay_modules)
if(relay_modules)
    message(FATAL_ERROR "the relay needs Qt's ${relay_modules}")
endif()
