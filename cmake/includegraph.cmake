# The folder-to-folder include edges of the sources: every #include "FOLDER/..."
# in a file of another top-level folder is an edge from that file's folder to
# FOLDER. Run as a script:
#   cmake [-DSOURCE_DIR=DIR] -P cmake/includegraph.cmake
# prints each edge once, "from -> to" and how many includes make it, sorted.
# Folders that hold a CMakeCache.txt are build folders and are skipped, as are
# hidden ones.
cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR)
    get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The top-level folders that hold sources: everything but build and hidden folders.
file(GLOB children LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(folders "")
foreach(child IN LISTS children)
    if(IS_DIRECTORY "${SOURCE_DIR}/${child}" AND NOT child MATCHES "^\\."
       AND NOT EXISTS "${SOURCE_DIR}/${child}/CMakeCache.txt")
        list(APPEND folders ${child})
    endif()
endforeach()

set(edges "")
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h"
        "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.c")
    foreach(source IN LISTS sources)
        file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
        foreach(include IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${include}")
            if(NOT target STREQUAL folder AND target IN_LIST folders)
                list(APPEND edges "${folder} -> ${target}")
            endif()
        endforeach()
    endforeach()
endforeach()

list(SORT edges)
set(printed "")
foreach(edge IN LISTS edges)
    if(NOT edge IN_LIST printed)
        list(APPEND printed "${edge}")
        set(count 0)
        foreach(other IN LISTS edges)
            if(other STREQUAL edge)
                math(EXPR count "${count} + 1")
            endif()
        endforeach()
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${edge} (${count})")
    endif()
endforeach()
