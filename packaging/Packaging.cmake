# What a package installs (the program, its desktop entry, icons, AppStream metadata, man page,
# the web clipper's host registration) and the Debian package CPack builds from it.
# scripts/package runs it on a Release build; tests/packaging checks the result.

include(GNUInstallDirs)

set(TOVEL_DESKTOP_ID app.tovel.Tovel)  # also the window's program name (src/shell/shell.cpp)
set(TOVEL_PACKAGE_MAINTAINER "The Tovel developers <dev@tovel.app>")
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
# The date of this release: the source's date where the build is reproducible (SOURCE_DATE_EPOCH).
string(TIMESTAMP TOVEL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TOVEL_RELEASE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)

if(TARGET tovel)
  install(TARGETS tovel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The package installs under /usr, whatever this build's own install prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(TOVEL_INSTALLED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tovel)

install(FILES ${packaging_dir}/${TOVEL_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${packaging_dir}/${TOVEL_DESKTOP_ID}.metainfo.xml.in ${packaging_out}/${TOVEL_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_out}/${TOVEL_DESKTOP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Browsers look for the clipper's host manifest here, system-wide; the program's own "connect"
# writes the per-user one.
configure_file(${packaging_dir}/app.tovel.clipper.json.in ${packaging_out}/app.tovel.clipper.json @ONLY)
install(FILES ${packaging_out}/app.tovel.clipper.json DESTINATION lib/mozilla/native-messaging-hosts)

# Icons: the SVG, and PNG sizes drawn from it at build time.
install(FILES ${packaging_dir}/tovel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${TOVEL_DESKTOP_ID}.svg)
find_program(TOVEL_RSVG_CONVERT rsvg-convert)
find_program(TOVEL_GZIP gzip)
set(packaging_outputs)
if(TOVEL_RSVG_CONVERT)
  foreach(size 16 24 32 48 64 128 256 512)
    set(png ${packaging_out}/icons/${size}/${TOVEL_DESKTOP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/icons/${size}
      COMMAND ${TOVEL_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${packaging_dir}/tovel.svg
      DEPENDS ${packaging_dir}/tovel.svg VERBATIM)
    list(APPEND packaging_outputs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# The man page and the changelog, compressed as Debian keeps them (no name or time in the header).
configure_file(${packaging_dir}/changelog.in ${packaging_out}/changelog @ONLY)
if(TOVEL_GZIP)
  foreach(doc tovel.1:${packaging_dir}/tovel.1 changelog:${packaging_out}/changelog)
    string(REPLACE ":" ";" doc ${doc})
    list(GET doc 0 name)
    list(GET doc 1 source)
    add_custom_command(OUTPUT ${packaging_out}/${name}.gz
      COMMAND ${TOVEL_GZIP} -9 -n -c ${source} > ${packaging_out}/${name}.gz
      DEPENDS ${source})
    list(APPEND packaging_outputs ${packaging_out}/${name}.gz)
  endforeach()
  install(FILES ${packaging_out}/tovel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${packaging_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${packaging_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(tovel_packaging_files ALL DEPENDS ${packaging_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tovel developers")
set(CPACK_PACKAGE_CONTACT ${TOVEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first Markdown notes and outliner")
set(CPACK_PACKAGE_DESCRIPTION "Tovel keeps notes as plain Markdown files in ordinary folders and shows them
in a desktop window: links between notes, tags, tasks with an agenda, a
journal page per day, voice notes with transcripts, page history, HTML
export and end-to-end encrypted sync between devices.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tovel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TOVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
