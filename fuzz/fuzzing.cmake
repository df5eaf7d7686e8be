# Helpers for the libFuzzer targets; built only with clang (configure a build folder of its own with
# -DTOVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19, as scripts/fuzz does). The fuzzed sources are
# compiled into libraries of their own, so that they carry the fuzzer's coverage instrumentation and
# the sanitizers; any sanitizer report stops the run.
include_guard(GLOBAL)

# clang 19 flags libstdc++ 12's own use of std::get_temporary_buffer (inside std::stable_sort) as
# deprecated; that is the library's code, not ours.
set(TOVEL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -Wno-deprecated-declarations)

# tovel_fuzz_library(<name> SOURCES files... [LIBS targets...]): the instrumented library fuzz_lib_<name>.
function(tovel_fuzz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET fuzz_lib_${name})
    return()
  endif()
  add_library(fuzz_lib_${name} STATIC ${A_SOURCES})
  target_include_directories(fuzz_lib_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_lib_${name} PUBLIC ${A_LIBS})
  target_compile_options(fuzz_lib_${name} PRIVATE ${TOVEL_FUZZ_FLAGS})
  tovel_warnings(fuzz_lib_${name})
endfunction()

# tovel_fuzz_target(<name> SOURCE file LIBS targets...): the libFuzzer program fuzz_<name>.
function(tovel_fuzz_target name)
  cmake_parse_arguments(A "" "SOURCE" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCE})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_compile_options(fuzz_${name} PRIVATE ${TOVEL_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  tovel_warnings(fuzz_${name})
endfunction()

# The instrumented libraries shared by several targets.
function(tovel_fuzz_common_libraries)
  file(GLOB unicode CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/components/unicode/*.cpp)
  file(GLOB dates CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/components/dates/*.cpp)
  file(GLOB markdown CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/components/markdown/*.cpp)
  file(GLOB toml CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/kernel/config/toml_*.cpp)
  file(GLOB engine CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/components/sync_engine/*.cpp)
  file(GLOB protocol CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/components/sync_protocol/*.cpp)
  tovel_fuzz_library(unicode SOURCES ${unicode} LIBS tovel::icu)
  tovel_fuzz_library(dates SOURCES ${dates})
  tovel_fuzz_library(markdown SOURCES ${markdown} LIBS fuzz_lib_unicode fuzz_lib_dates)
  tovel_fuzz_library(toml SOURCES ${toml})
  tovel_fuzz_library(strict_json SOURCES ${PROJECT_SOURCE_DIR}/src/kernel/json/strict_json.cpp LIBS tovel::json)
  tovel_fuzz_library(sync_engine SOURCES ${engine})
  tovel_fuzz_library(sync_protocol SOURCES ${protocol}
                     LIBS fuzz_lib_sync_engine fuzz_lib_unicode tovel::crypto tovel::sodium tovel::argon2 tovel_bip39_words)
endfunction()
tovel_fuzz_common_libraries()
