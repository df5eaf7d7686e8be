# The BIP-39 English word list of the recovery kit, turned into a C++ table at build
# time from the copy that Debian's python3-mnemonic installs (scripts/setup). The
# file is checked by its SHA-256 before anything is generated: a different list
# would turn every written-down kit into other keys, so a mismatch fails the build.
#
# Included from a CMakeLists file, it defines the library tovel_bip39_words.
# Run with `cmake -DWORDS=... -DOUT=... -P WordList.cmake`, it checks and generates.

set(TOVEL_BIP39_SHA256 2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda)

if(CMAKE_SCRIPT_MODE_FILE)
  file(SHA256 "${WORDS}" digest)
  if(NOT digest STREQUAL TOVEL_BIP39_SHA256)
    message(FATAL_ERROR "recovery-kit word list ${WORDS} has SHA-256 ${digest}, expected ${TOVEL_BIP39_SHA256}")
  endif()
  file(STRINGS "${WORDS}" words)
  list(LENGTH words count)
  if(NOT count EQUAL 2048)
    message(FATAL_ERROR "recovery-kit word list ${WORDS} holds ${count} words, expected 2048")
  endif()
  set(previous "")
  set(body "")
  foreach(word IN LISTS words)
    if(NOT word MATCHES "^[a-z]+$")
      message(FATAL_ERROR "recovery-kit word list ${WORDS}: unexpected entry '${word}'")
    endif()
    if(NOT previous STREQUAL "" AND NOT previous STRLESS word)
      message(FATAL_ERROR "recovery-kit word list ${WORDS} is not strictly ascending at '${word}'")
    endif()
    set(previous "${word}")
    string(APPEND body "    \"${word}\",\n")
  endforeach()
  file(WRITE "${OUT}.tmp"
    "// Generated at build time from the BIP-39 English word list; do not edit.\n"
    "#include \"components/sync_protocol/recovery_words.hpp\"\n\n"
    "namespace tovel::sync_protocol {\n\n"
    "const std::array<std::string_view, kRecoveryWordListSize>& recovery_word_list() {\n"
    "  static constexpr std::array<std::string_view, kRecoveryWordListSize> kWords{\n"
    "${body}"
    "  };\n"
    "  return kWords;\n"
    "}\n\n"
    "}  // namespace tovel::sync_protocol\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

include_guard(GLOBAL)

find_file(TOVEL_BIP39_ENGLISH english.txt
  PATHS /usr/lib/python3/dist-packages/mnemonic/wordlist
        /usr/share/python3/dist-packages/mnemonic/wordlist
  NO_DEFAULT_PATH)
if(NOT TOVEL_BIP39_ENGLISH)
  message(FATAL_ERROR "the BIP-39 English word list (package python3-mnemonic) is missing: run scripts/setup")
endif()

set(tovel_bip39_out ${PROJECT_BINARY_DIR}/generated/bip39_english.cpp)
add_custom_command(
  OUTPUT ${tovel_bip39_out}
  COMMAND ${CMAKE_COMMAND} -DWORDS=${TOVEL_BIP39_ENGLISH} -DOUT=${tovel_bip39_out}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TOVEL_BIP39_ENGLISH} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Checking and generating the recovery-kit word list"
  VERBATIM)
add_library(tovel_bip39_words STATIC ${tovel_bip39_out})
target_include_directories(tovel_bip39_words PUBLIC ${PROJECT_SOURCE_DIR}/src)
tovel_warnings(tovel_bip39_words)
