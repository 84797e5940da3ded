# Embeds every GLSL piece under src/viewport/shaders and src/integrator/shaders into the binary as a
# generated table: brelmanto_shader_source("name.glsl") returns the text.
function(brelmanto_embed_shaders target)
  file(GLOB_RECURSE shader_files CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/viewport/shaders/*.glsl
    ${CMAKE_SOURCE_DIR}/src/integrator/shaders/*.glsl)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_shaders.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${shader_files}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${shader_files} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding GLSL pieces"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
