# Compile batches: one unit includes several .cpp files, so the headers they
# share are parsed once per batch. The batch files name their files as given
# (relative to an include root), not by absolute path as CMake's UNITY_BUILD
# does, so a clone in another folder gets compiler cache hits for them too.

# Writes <current binary dir>/batches/<name>_<n>.cpp, `size` files each, and
# sets `out` to the batch files. A batch file is rewritten only when its list
# of files changes.
function(quorbel_write_batches out name size)
  set(files ${ARGN})
  list(LENGTH files count)
  set(batches "")
  set(text "")
  set(index 0)
  foreach(file IN LISTS files)
    string(APPEND text "#include \"${file}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR rest "${index} % ${size}")
    if(rest EQUAL 0 OR index EQUAL count)
      list(LENGTH batches n)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${n}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND batches ${batch})
      set(text "")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()
