# The build's check of the layers (cmake/includegraph.cmake), on small trees
# made here: it passes includes that run down the layers or start outside
# them, and refuses, naming the file and the include, one that runs up,
# sideways or out of the layers. The graph it prints has each edge once with
# its count, marks an edge that runs up, and leaves out build folders and
# hidden ones.
# Run as a script: cmake -DWORK_DIR=DIR -DSCRIPT=cmake/includegraph.cmake -P THIS
cmake_minimum_required(VERSION 3.16)

set(tree ${WORK_DIR}/tree)
set(layers ${WORK_DIR}/layers.txt)
file(WRITE ${layers} "# lowest first\nbase\nleft right\ntop\n")

# write_tree(file line ...): a fresh tree holding a file for each pair.
function(write_tree)
    file(REMOVE_RECURSE ${tree})
    set(files ${ARGN})
    while(files)
        list(POP_FRONT files name text)
        file(WRITE ${tree}/${name} "${text}\n")
    endwhile()
endfunction()

# expect_check(passes|fails [text]): runs the check; it must pass, or fail
# saying text.
function(expect_check outcome)
    execute_process(COMMAND ${CMAKE_COMMAND} -DCHECK=ON -DSOURCE_DIR=${tree} -DLAYERS_FILE=${layers}
                        -P ${SCRIPT}
                    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
    if(outcome STREQUAL "passes" AND NOT result EQUAL 0)
        message(FATAL_ERROR "the check refused a tree it should pass:\n${errors}")
    endif()
    if(outcome STREQUAL "fails")
        if(result EQUAL 0)
            message(FATAL_ERROR "the check passed a tree it should refuse (${ARGV1})")
        endif()
        string(FIND "${errors}" "${ARGV1}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "the check's message does not say \"${ARGV1}\":\n${errors}")
        endif()
    endif()
endfunction()

set(down
    base/a.h "#pragma once"
    left/b.cpp "#include \"base/a.h\"\n#include \"left/b.h\""
    right/c.cpp "  #  include \"base/a.h\""
    top/d.cpp "#include \"left/b.h\"\n#include \"right/c.h\"\n#include \"base/a.h\""
    tests/t.cpp "#include \"top/d.h\""
    # A build folder and a hidden one are not sources.
    build/CMakeCache.txt "# a build folder"
    build/x.cpp "#include \"top/d.h\""
    .hidden/y.cpp "#include \"top/d.h\"")

# expect_graph(line ...): the graph printed for the tree is these lines.
function(expect_graph)
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DLAYERS_FILE=${layers} -P ${SCRIPT}
                    OUTPUT_VARIABLE graph RESULT_VARIABLE result)
    list(JOIN ARGN "\n" expected)
    if(NOT result EQUAL 0 OR NOT graph STREQUAL "${expected}\n")
        message(FATAL_ERROR "the graph is\n${graph}\nnot\n${expected}")
    endif()
endfunction()

write_tree(${down})
expect_check(passes)
expect_graph("left -> base (1)" "right -> base (1)" "tests -> top (1)" "top -> base (1)" "top -> left (1)"
    "top -> right (1)")

write_tree(${down} base/up.cpp "#include \"left/b.h\"\n#include \"left/e.h\"")
expect_check(fails "base/up.cpp: #include \"left/b.h\" (left/ is up from base/)")
expect_graph("base -> left (2)  <- runs up" "left -> base (1)" "right -> base (1)" "tests -> top (1)"
    "top -> base (1)" "top -> left (1)" "top -> right (1)")

write_tree(${down} left/beside.h "#include \"right/c.h\"")
expect_check(fails "left/beside.h: #include \"right/c.h\" (right/ is sideways from left/)")

write_tree(${down} right/out.c "#include \"tests/t.h\"")
expect_check(fails "right/out.c: #include \"tests/t.h\" (tests/ is out of the layers from right/)")
