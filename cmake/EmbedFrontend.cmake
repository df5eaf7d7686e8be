# Builds and embeds the front end (frontend/) into a target. esbuild bundles frontend/src/main.js and
# everything it imports into one script, and the export's renderers into a second (its packages come
# from the cache folder scripts/setup fills);
# the page and the style sheets are copied beside it. Every file of that folder is then gzip-compressed
# by the small embed_frontend tool (GIO's zlib converter) and compiled in as a byte array; the shell
# decompresses an asset when it serves it.

# Where scripts/setup installs the front end's packages (TOVEL_FRONTEND_MODULES overrides it).
if(NOT TOVEL_FRONTEND_MODULES)
  if(DEFINED ENV{TOVEL_DEPS})
    set(_deps $ENV{TOVEL_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_deps $ENV{XDG_CACHE_HOME}/tovel-deps)
  else()
    set(_deps $ENV{HOME}/.cache/tovel-deps)
  endif()
  set(TOVEL_FRONTEND_MODULES ${_deps}/frontend/node_modules CACHE PATH "the front end's installed packages")
endif()
find_program(TOVEL_ESBUILD esbuild PATHS ${TOVEL_FRONTEND_MODULES}/.bin NO_DEFAULT_PATH REQUIRED)

function(tovel_embed_frontend target)
  set(root ${PROJECT_SOURCE_DIR}/frontend)
  set(stage ${PROJECT_BINARY_DIR}/frontend)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS ${root}/src/*.js)
  file(GLOB_RECURSE static CONFIGURE_DEPENDS RELATIVE ${root} ${root}/index.html ${root}/styles/*)
  list(SORT static)

  set(bundle ${stage}/app.js)
  add_custom_command(
    OUTPUT ${bundle}
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${TOVEL_FRONTEND_MODULES}
            ${TOVEL_ESBUILD} ${root}/src/main.js --bundle --format=iife --minify --target=es2022
            --loader:.svg=text --log-level=warning --outfile=${bundle}
    DEPENDS ${scripts} ${root}/package-lock.json
    COMMENT "Bundling the front end"
    VERBATIM)

  # The export's renderers (highlighting, maths with its fonts) are a chunk of their own, fetched by the
  # page on its first export, so the start-up script does not carry them.
  set(renderers ${stage}/export-renderers.js)
  add_custom_command(
    OUTPUT ${renderers}
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${TOVEL_FRONTEND_MODULES}
            ${TOVEL_ESBUILD} ${root}/src/export/renderers.js --bundle --format=iife
            --global-name=tovelExportRenderers --minify --target=es2022 --loader:.css=text
            --loader:.woff2=dataurl --log-level=warning --outfile=${renderers}
    DEPENDS ${scripts} ${root}/package-lock.json
    COMMENT "Bundling the export renderers"
    VERBATIM)

  # The emoji completion's table: names and characters only, fetched on the first ":" completion.
  find_program(TOVEL_NODE_FOR_EMOJI node REQUIRED)
  set(emoji ${stage}/emoji.json)
  add_custom_command(
    OUTPUT ${emoji}
    COMMAND ${TOVEL_NODE_FOR_EMOJI} ${root}/tools/emoji_table.mjs ${TOVEL_FRONTEND_MODULES} ${emoji}
    DEPENDS ${root}/tools/emoji_table.mjs ${root}/package-lock.json
    COMMENT "Writing the emoji table"
    VERBATIM)

  set(staged ${bundle} ${renderers} ${emoji})
  set(names app.js export-renderers.js emoji.json)
  foreach(f IN LISTS static)
    add_custom_command(
      OUTPUT ${stage}/${f}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${root}/${f} ${stage}/${f}
      DEPENDS ${root}/${f}
      VERBATIM)
    list(APPEND staged ${stage}/${f})
    list(APPEND names ${f})
  endforeach()

  if(NOT TARGET tovel_embed_frontend_tool)
    add_executable(tovel_embed_frontend_tool ${PROJECT_SOURCE_DIR}/src/shell/embed/embed_frontend.cpp)
    target_link_libraries(tovel_embed_frontend_tool PRIVATE tovel::glib)
  endif()
  set(out ${PROJECT_BINARY_DIR}/generated/frontend_assets.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND tovel_embed_frontend_tool ${out} ${stage} ${names}
    DEPENDS tovel_embed_frontend_tool ${staged}
    COMMENT "Embedding the front end"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
