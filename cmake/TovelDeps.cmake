# Imported targets for the outside libraries, all from Debian's packages (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Image codecs.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
find_library(TOVEL_GIF_LIBRARY gif REQUIRED)

if(TOVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # Test oracle for the recordings: an independent Ogg Opus decoder.
  pkg_check_modules(OPUSFILE REQUIRED IMPORTED_TARGET opusfile)
endif()
if(TOVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Short aliases used by the folder CMakeLists files.
add_library(tovel::fmt ALIAS fmt::fmt)
add_library(tovel::json ALIAS nlohmann_json::nlohmann_json)
add_library(tovel::sqlite ALIAS SQLite::SQLite3)
add_library(tovel::icu INTERFACE IMPORTED)
target_link_libraries(tovel::icu INTERFACE ICU::uc ICU::i18n ICU::data)
add_library(tovel::re2 ALIAS PkgConfig::RE2)
add_library(tovel::sodium ALIAS PkgConfig::SODIUM)
add_library(tovel::argon2 ALIAS PkgConfig::ARGON2)
add_library(tovel::glib ALIAS PkgConfig::GLIB)
add_library(tovel::opus ALIAS PkgConfig::OPUS)
add_library(tovel::secret ALIAS PkgConfig::LIBSECRET)
add_library(tovel::crypto ALIAS OpenSSL::Crypto)
add_library(tovel::curl ALIAS CURL::libcurl)
add_library(tovel::png ALIAS PkgConfig::PNG)
add_library(tovel::jpeg ALIAS PkgConfig::JPEG)
add_library(tovel::webp ALIAS PkgConfig::WEBP)
add_library(tovel::gif INTERFACE IMPORTED)
target_link_libraries(tovel::gif INTERFACE ${TOVEL_GIF_LIBRARY})

# The window and the web view (GTK 3, WebKitGTK 4.1 with libsoup 3).
pkg_check_modules(WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_library(tovel::webview ALIAS PkgConfig::WEBVIEW)
# EGL, to learn whether the GL the web view would paint with is a software one.
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
add_library(tovel::egl ALIAS PkgConfig::EGL)

# whisper.cpp and ggml, built once by scripts/setup into its own prefix (pass it in CMAKE_PREFIX_PATH).
# whisper's own package file asks for a bin folder the static build does not install, so the
# library is found by hand next to ggml's package.
find_package(ggml CONFIG REQUIRED)
find_path(TOVEL_WHISPER_INCLUDE_DIR whisper.h REQUIRED)
find_library(TOVEL_WHISPER_LIBRARY NAMES libwhisper.a whisper REQUIRED)
add_library(tovel::whisper INTERFACE IMPORTED)
target_include_directories(tovel::whisper SYSTEM INTERFACE ${TOVEL_WHISPER_INCLUDE_DIR})
target_link_libraries(tovel::whisper INTERFACE ${TOVEL_WHISPER_LIBRARY} ggml::ggml ggml::ggml-base)
