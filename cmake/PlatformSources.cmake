# SPDX-License-Identifier: MIT

# portlantern_platform_sources(target Name...)
# Each platform facility has one file per system beside its header: adds
# NameLinux.cpp or NameWindows.cpp (paths relative to the calling folder).
function(portlantern_platform_sources target)
    if(WIN32)
        set(system Windows)
    elseif(LINUX)
        set(system Linux)
    else()
        message(FATAL_ERROR "Portlantern builds for Linux and Windows only")
    endif()
    foreach(name IN LISTS ARGN)
        target_sources(${target} PRIVATE ${name}${system}.cpp)
    endforeach()
endfunction()
