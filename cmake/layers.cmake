# The layers of cmake/layers.txt in the build: each folder of the core is a
# static library of its own, brenvik_<folder>, which links only libraries of
# the layers below it, so that a call that runs up or sideways does not link;
# brenvik_check_layer_links() refuses any other link, and with it any cycle.
# Before any of them is built, and again whenever a source of a listed folder
# changes, the build checks every include of the listed folders against the
# layers (cmake/includegraph.cmake, which tools/include-graph.sh runs too).

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt layerLines REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/layers.txt)
set(layer 0)
set(BRENVIK_LAYERED_FOLDERS "")
foreach(line IN LISTS layerLines)
    string(REPLACE " " ";" lineFolders "${line}")
    foreach(folder IN LISTS lineFolders)
        set(BRENVIK_LAYER_${folder} ${layer})
        list(APPEND BRENVIK_LAYERED_FOLDERS ${folder})
    endforeach()
    math(EXPR layer "${layer} + 1")
endforeach()

set(layeredSources "")
foreach(folder IN LISTS BRENVIK_LAYERED_FOLDERS)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h
        ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
    list(APPEND layeredSources ${sources})
endforeach()
set(includeCheckStamp ${PROJECT_BINARY_DIR}/include-layers.stamp)
add_custom_command(OUTPUT ${includeCheckStamp}
    COMMAND ${CMAKE_COMMAND} -DCHECK=ON -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DSTAMP=${includeCheckStamp}
        -P ${CMAKE_CURRENT_LIST_DIR}/includegraph.cmake
    DEPENDS ${layeredSources} ${CMAKE_CURRENT_LIST_DIR}/includegraph.cmake ${CMAKE_CURRENT_LIST_DIR}/layers.txt
    COMMENT "Checking that every include runs down the layers of cmake/layers.txt"
    VERBATIM)
add_custom_target(brenvik_include_layers DEPENDS ${includeCheckStamp})

# Everything the core's libraries share: the source root as include folder,
# QtCore, threads, the sanitizers when asked for, and the definitions.
add_library(brenvik_core_settings INTERFACE)
target_include_directories(brenvik_core_settings INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(brenvik_core_settings INTERFACE Qt5::Core Threads::Threads brenvik_sanitizers)
target_compile_definitions(brenvik_core_settings INTERFACE QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII
    BRENVIK_VERSION="${PROJECT_VERSION}")

# brenvik_core_library(FOLDER source...): the static library brenvik_FOLDER of
# a folder of the core; the folder links the libraries below it that it uses.
function(brenvik_core_library folder)
    set(library brenvik_${folder})
    add_library(${library} STATIC ${ARGN})
    target_link_libraries(${library} PUBLIC brenvik_core_settings PRIVATE brenvik_warnings_cxx)
    add_dependencies(${library} brenvik_include_layers)
    set_property(GLOBAL APPEND PROPERTY BRENVIK_CORE_LIBRARIES ${library})
endfunction()

# Refuses, at configure time, a link of a core library to a library of the
# core that is not in a layer below it.
function(brenvik_check_layer_links)
    get_property(libraries GLOBAL PROPERTY BRENVIK_CORE_LIBRARIES)
    foreach(library IN LISTS libraries)
        string(REGEX REPLACE "^brenvik_" "" folder ${library})
        get_target_property(links ${library} LINK_LIBRARIES)
        foreach(link IN LISTS links)
            if(link IN_LIST libraries)
                string(REGEX REPLACE "^brenvik_" "" other ${link})
                if(NOT BRENVIK_LAYER_${other} LESS BRENVIK_LAYER_${folder})
                    message(FATAL_ERROR "${library} links ${link}, which is not in a layer below it "
                        "(cmake/layers.txt): a folder of the core may use only the layers below it.")
                endif()
            endif()
        endforeach()
    endforeach()
endfunction()
