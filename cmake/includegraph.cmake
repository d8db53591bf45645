# The folder-to-folder include edges of the sources: every #include "FOLDER/..."
# in a file of another top-level folder is an edge from that file's folder to
# FOLDER. Run as a script:
#   cmake [-DSOURCE_DIR=DIR] [-DLAYERS_FILE=FILE] -P cmake/includegraph.cmake
#     prints each edge once, "from -> to" and how many includes make it,
#     sorted, and marks one that runs up, sideways or out of the layers of
#     cmake/layers.txt;
#   cmake -DCHECK=ON [-DSTAMP=FILE] -P cmake/includegraph.cmake
#     prints nothing but each include that runs so, with its file, and fails
#     when there is one; touches STAMP when there is none.
# The layers are those of LAYERS_FILE, by default cmake/layers.txt. Folders
# that hold a CMakeCache.txt are build folders and are skipped, as are hidden
# ones.
cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR)
    get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The layer of each listed folder: BRENVIK_LAYER_<folder> is its line's number.
if(NOT LAYERS_FILE)
    set(LAYERS_FILE "${CMAKE_CURRENT_LIST_DIR}/layers.txt")
endif()
file(STRINGS "${LAYERS_FILE}" layerLines REGEX "^[^#]")
set(layer 0)
foreach(line IN LISTS layerLines)
    string(REPLACE " " ";" lineFolders "${line}")
    foreach(folder IN LISTS lineFolders)
        set(BRENVIK_LAYER_${folder} ${layer})
    endforeach()
    math(EXPR layer "${layer} + 1")
endforeach()

# How an include from folder to target runs where it must not: "up",
# "sideways" or "out of the layers" (from a listed folder to one not listed);
# "" when it is allowed: down the layers, or from a folder not listed.
function(include_direction folder target outVar)
    set(direction "")
    if(NOT DEFINED BRENVIK_LAYER_${folder})
    elseif(NOT DEFINED BRENVIK_LAYER_${target})
        set(direction "out of the layers")
    elseif(BRENVIK_LAYER_${target} GREATER BRENVIK_LAYER_${folder})
        set(direction "up")
    elseif(BRENVIK_LAYER_${target} EQUAL BRENVIK_LAYER_${folder})
        set(direction "sideways")
    endif()
    set(${outVar} "${direction}" PARENT_SCOPE)
endfunction()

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
set(violations "")
foreach(folder IN LISTS folders)
    if(CHECK AND NOT DEFINED BRENVIK_LAYER_${folder})
        continue()
    endif()
    file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h"
        "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.c")
    foreach(source IN LISTS sources)
        file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
        foreach(include IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${include}")
            if(NOT target STREQUAL folder AND target IN_LIST folders)
                list(APPEND edges "${folder} -> ${target}")
                include_direction(${folder} ${target} direction)
                if(direction)
                    string(STRIP "${include}" include)
                    list(APPEND violations "  ${source}: ${include} (${target}/ is ${direction} from ${folder}/)")
                endif()
            endif()
        endforeach()
    endforeach()
endforeach()

if(CHECK)
    if(violations)
        list(JOIN violations "\n" text)
        message(FATAL_ERROR "Includes that run up, sideways or out of the layers of cmake/layers.txt "
            "(a folder may include its own headers and those of the layers below it only; the two "
            "kinds meet in kinds/):\n${text}")
    endif()
    if(STAMP)
        file(TOUCH "${STAMP}")
    endif()
    return()
endif()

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
        string(REPLACE " -> " ";" ends "${edge}")
        list(GET ends 0 from)
        list(GET ends 1 to)
        include_direction(${from} ${to} direction)
        set(mark "")
        if(direction)
            set(mark "  <- runs ${direction}")
        endif()
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${edge} (${count})${mark}")
    endif()
endforeach()
