# Installing and packaging: the programs in bin, their man pages in
# share/man/man1, the licence, changelog and scheduling examples in
# share/doc/tulstore; `cpack -G DEB` makes the Debian package.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS tulstore zipnt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages and the changelog carry the version from project(); Debian
# wants them compressed with gzip -n -9 (no name or time stamp inside).
set(TULSTORE_MAN_PAGES "")
set(TULSTORE_GZIPPED "")
foreach(page tulstore zipnt)
  configure_file(man/${page}.1 man/${page}.1 @ONLY)
  list(APPEND TULSTORE_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.1)
endforeach()
configure_file(packaging/changelog.in doc/changelog @ONLY)
foreach(file ${TULSTORE_MAN_PAGES} ${PROJECT_BINARY_DIR}/doc/changelog)
  add_custom_command(OUTPUT ${file}.gz
                     COMMAND gzip -n -9 -f -k ${file}
                     DEPENDS ${file}
                     COMMENT "Compressing ${file}")
  list(APPEND TULSTORE_GZIPPED ${file}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${TULSTORE_GZIPPED})

install(FILES ${PROJECT_BINARY_DIR}/man/tulstore.1.gz ${PROJECT_BINARY_DIR}/man/zipnt.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/tulstore.service examples/tulstore.timer examples/tulstore.cron
              examples/tulstore-schtasks.cmd examples/tulstore.logrotate
              examples/tulstore-logrotate.service examples/tulstore-logrotate.timer
              examples/tulstore-logrotate.cron
              examples/tulstore-ship-rsync.conf examples/tulstore-logrotate-ship-rsync.conf
              examples/tulstore-ship-rclone.conf examples/tulstore-ship.cron
              examples/tulstore-ship-schtasks.cmd
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# What the daily runs need, as files of their own: the units and timers
# (shipped disabled), the daemon recipe's check, and the recipe itself in
# /etc/tulstore (a conffile in the package; under PREFIX/etc when installed
# elsewhere than /usr).
install(FILES examples/tulstore.service examples/tulstore.timer
              examples/tulstore-logrotate.service examples/tulstore-logrotate.timer
        DESTINATION lib/systemd/system)
install(PROGRAMS packaging/rotation-check DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tulstore)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(tulstore_etc /etc/tulstore)
  else()
    set(tulstore_etc \"\${CMAKE_INSTALL_PREFIX}/etc/tulstore\")
  endif()
  file(INSTALL DESTINATION \"\${tulstore_etc}\" TYPE FILE RENAME logrotate.conf
       FILES \"${PROJECT_SOURCE_DIR}/examples/tulstore.logrotate\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tulstore)
set(CPACK_PACKAGE_VENDOR Tulvane)
set(CPACK_PACKAGE_CONTACT "Tulvane <tulstore@tulvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "files away one log a day in the zip archive of the year")
# The extended description, after the summary line above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tulstore, run daily by a scheduler with the path of a log, moves the log to
a dated name (tulMMDD.log) in the current folder and has zipnt store it in
the archive of the year (tulYYYY.zip).
.
zipnt appends files to a zip archive in place and crash-safely, with a
rollback journal: a crash leaves the old archive or the new one, and
nothing in the archive is ever replaced.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# logrotate and psmisc (fuser) for the daemon recipe, rsync to ship.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, psmisc, rsync")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package is staged with DESTDIR under the prefix /usr, so that the
# recipe goes to /etc, not /usr/etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
