# What `cmake --install` puts on a system, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder): the program, its application-menu entry and its icon,
# its software-centre component, manual page and bash completion, and its licence.
include(GNUInstallDirs)

install(TARGETS kestrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Named by the program's application id, which the window reports (setDesktopFileName) so that
# docks and window switchers find the entry and its icon.
install(FILES ${PROJECT_SOURCE_DIR}/data/local.kestrin.app.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/kestrin.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/data/icons/${size}x${size}/kestrin.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Software centres (GNOME Software, Discover) read the component from here and pair it with the
# entry through its launchable.
install(FILES ${PROJECT_SOURCE_DIR}/data/local.kestrin.app.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# bash-completion loads the file named after the command the first time it is completed.
install(FILES ${PROJECT_SOURCE_DIR}/data/kestrin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrin)

# The manual page carries the version. Debian wants it and the changelog compressed, with
# gzip -n so that the same sources give the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/data/kestrin.1 ${PROJECT_BINARY_DIR}/kestrin.1 @ONLY)
# A native package: its changelog is the project's own, in Debian's format.
configure_file(${PROJECT_SOURCE_DIR}/data/changelog ${PROJECT_BINARY_DIR}/changelog COPYONLY)
foreach(file kestrin.1 changelog)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${file}.gz
        COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/${file}
        DEPENDS ${PROJECT_BINARY_DIR}/${file} VERBATIM)
endforeach()
add_custom_target(kestrin_documents ALL
    DEPENDS ${PROJECT_BINARY_DIR}/kestrin.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/kestrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Named after the package, not the project (GNUInstallDirs' doc folder would be "Kestrin").
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrin)

set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VENDOR "Kestrin")
# A reserved domain: the package names no mailbox that could reach a stranger.
set(CPACK_PACKAGE_CONTACT "Kestrin developers <kestrin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop viewer for IP cameras, recorders and door stations")
# Lines of the package's long description stay under 80 columns, for apt show on a terminal.
set(CPACK_PACKAGE_DESCRIPTION "\
Kestrin shows the IP video equipment of a home or small-business network:
IP cameras, recorders (NVR and DVR) with many channels, and door stations.
It plays live tiles, moves PTZ cameras, takes snapshots, plays back a day
of recordings, answers the doorbell, talks with the visitor and opens the
door. It speaks RTSP with its own client and the web interfaces of Dahua,
Hikvision and ONVIF devices, and finds devices on the local network.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_STRIP_FILES ON)
# The libraries the program links (Qt, FFmpeg, libcurl, expat, libsecret, ZXing…) become
# versioned Depends through dpkg-shlibdeps, as Debian's own packages get theirs; Qt's platform
# plugins for X11 come with libqt6gui6. Not linked but used: a Secret Service on the session bus
# for the passwords (GNOME's keyring), a PulseAudio-compatible sound server, which Qt Multimedia
# needs for the ring and door-station talk, a colour emoji font: the call banner and the short
# messages begin with emoji (bell, microphone, open lock, camera), which show as empty boxes on a
# desktop that has none; and Qt's Wayland platform plugin, loaded only at run time, without which
# a Wayland desktop runs the window through XWayland.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gnome-keyring, pulseaudio | pipewire-pulse, fonts-noto-color-emoji, qt6-wayland")
include(CPack)
