# Embeds the front end (frontend/) into a target: every file is gzip-compressed at build time by the
# small embed_frontend tool (GIO's zlib converter) and compiled in as a byte array; the shell
# decompresses an asset when it serves it.
function(tovel_embed_frontend target)
  set(root ${PROJECT_SOURCE_DIR}/frontend)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*)
  list(SORT files)
  if(NOT TARGET tovel_embed_frontend_tool)
    add_executable(tovel_embed_frontend_tool ${PROJECT_SOURCE_DIR}/src/shell/embed/embed_frontend.cpp)
    target_link_libraries(tovel_embed_frontend_tool PRIVATE tovel::glib)
  endif()
  set(out ${PROJECT_BINARY_DIR}/generated/frontend_assets.cpp)
  set(deps)
  foreach(f IN LISTS files)
    list(APPEND deps ${root}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND tovel_embed_frontend_tool ${out} ${root} ${files}
    DEPENDS tovel_embed_frontend_tool ${deps}
    COMMENT "Embedding the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
