# The Debian package (scripts/package.sh): brimble-education_<version>_<arch>.deb.
# Library dependencies come from dpkg-shlibdeps; the list below names what the app
# needs at run time that no library names (and adduser for the server's user).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimble-education)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brimble Education")
set(CPACK_PACKAGE_CONTACT "Brimble Education <support@brimble.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "learning app for young children in Burmese and English")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${BRIMBLE_HOMEPAGE_URL})
# The extended description; CPack puts the summary above it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brimble Education shows lessons for young children: flashcards,
learning books, posters, colouring books, songs, stories, writing practice
and a quiz game, with music and spoken greetings, in Burmese and English.

Its lesson packs come from a content server, are checked against their
SHA-256 digests and work offline once installed. The package also holds
brimble-packs, which installs packs from the command line, and
brimble-content-server with a systemd unit (off by default) that serves
packs on a school's network.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${BRIMBLE_INSTALL_PRIVATE_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-shapes, \
qml6-module-qtqml-workerscript, qml6-module-qtwebengine, qml6-module-qtwebchannel, \
qml6-module-qt5compat-graphicaleffects, \
fonts-noto-core, gstreamer1.0-plugins-good, gstreamer1.0-libav, \
qt6-speech-speechd-plugin, speech-dispatcher, speech-dispatcher-espeak-ng, espeak-ng, adduser")
# avahi-daemon: the content server announces itself, and the app finds it, on a
# school's network.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, fonts-comfortaa, avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
