# lyn_embed_binary(target symbol file): compiles the bytes of `file` into `target` as
#   extern const unsigned char symbol[]; extern const unsigned int symbol_size;
# Every module that calls it holds its own copy (the firmware images); the host and the device
# builds both include this file.
function(lyn_embed_binary target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${symbol} -P ${LYN_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${LYN_SOURCE_DIR}/cmake/embed.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
