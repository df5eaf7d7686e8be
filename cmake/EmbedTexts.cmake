# Compiles text files into a library as byte arrays, so a program carries the very files the
# front end serves (style sheets, icons) without copying them by hand.
#
# tovel_embed_texts(<target> <namespace> <function> FILES <name>=<path>...) adds a generated source
# to <target> defining `std::string_view <namespace>::<function>(std::string_view name)`, which
# returns a file's bytes by its name (empty for an unknown name).
# Run with `cmake -DOUT=... -DNS=... -DFN=... -DFILES=... -P EmbedTexts.cmake`, it generates.

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" FILES "${FILES}")
  set(body "")
  set(table "")
  set(i 0)
  foreach(entry IN LISTS FILES)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "constexpr char kText${i}[] = {${bytes} '\\0'};\n")
    string(APPEND table "    {\"${name}\", std::string_view(kText${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE "${OUT}.tmp"
    "// Generated at build time from the embedded files; do not edit.\n"
    "#include <string_view>\n#include <utility>\n\n"
    "namespace ${NS} {\nnamespace {\n${body}}  // namespace\n\n"
    "std::string_view ${FN}(std::string_view name) {\n"
    "  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {\n${table}  };\n"
    "  for (const auto& [n, text] : kFiles) {\n    if (n == name) return text;\n  }\n  return {};\n}\n\n"
    "}  // namespace ${NS}\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

function(tovel_embed_texts target ns fn)
  cmake_parse_arguments(A "" "" "FILES" ${ARGN})
  set(paths "")
  foreach(entry IN LISTS A_FILES)
    string(FIND "${entry}" "=" eq)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 path)
    list(APPEND paths ${path})
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/generated/${target}_texts.cpp)
  string(REPLACE ";" "|" files "${A_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${ns} -DFN=${fn} "-DFILES=${files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedTexts.cmake
    DEPENDS ${paths} ${PROJECT_SOURCE_DIR}/cmake/EmbedTexts.cmake
    COMMENT "Embedding texts into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
