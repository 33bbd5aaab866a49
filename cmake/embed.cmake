# Compiles the files of public/ into the executable. The generated source is
# remade whenever a file of the tree changes, is added or is removed.
function(yav_embed_public dir out)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${_files} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding public/"
    VERBATIM)
endfunction()
