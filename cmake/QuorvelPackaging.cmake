# Debian packages of the two programs, made by CPack (`make deb`, or `cpack -G DEB` in a
# build folder):
#   quorvel-companion  the companion: program, desktop entry, icons, systemd user unit,
#                      AppStream metainfo, man page
#   quorvel            the command-line client: program, man page, shell completions
# Two packages, because a second computer that only views and controls this one needs
# the client alone, without the companion's capture, encoding and tray stack.
#
# Runtime dependencies are computed by dpkg-shlibdeps from the linked libraries; what
# is loaded at run time rather than linked (Qt's platform plugins, the services the
# companion talks to over D-Bus) is named below.

set(QUORVEL_PACKAGE_MAINTAINER "Quorvel Companion developers <packages@quorvel.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORVEL_PACKAGE_MAINTAINER})
# The packages install where the build was configured to (make deb: /usr), so the paths
# configured into files (the systemd unit's ExecStart) are the installed ones.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL companion client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE "")

set(CPACK_DEBIAN_COMPANION_PACKAGE_NAME quorvel-companion)
# One string each (several strings would make a CMake list, joined by ";").
set(CPACK_COMPONENT_COMPANION_DESCRIPTION "lets the Quorvel phone app use this computer
Quorvel Companion runs in the system tray (or in a terminal) and lets the
Quorvel phone app on the same network see this computer's screen and hear its
sound, move the pointer and type, exchange the clipboard, drop files into
Downloads, lock, sleep and wake the computer, and type the login password at
the lock screen when the user allows it. Phones pair once, by QR code or by a
typed code.")
# Qt loads its platform plugins (X11 and Wayland) at run time; shlibdeps cannot see them.
# The advertisement needs Avahi's daemon and the pairing secret a Secret Service.
set(CPACK_DEBIAN_COMPANION_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_COMPANION_PACKAGE_RECOMMENDS
    "avahi-daemon, gnome-keyring | keepassxc | kwalletmanager, qt6-wayland, xdg-utils")
set(CPACK_DEBIAN_COMPANION_PACKAGE_SUGGESTS "quorvel")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quorvel)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "command-line client for Quorvel Companion
quorvel speaks the phone's side of the Quorvel protocol: it pairs with a
computer that runs Quorvel Companion, shows and records its screen, sends
files, types text, presses keys, reads and sets the clipboard, and wakes the
computer over the network.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "avahi-daemon, gnome-keyring | keepassxc | kwalletmanager")

# Each package carries its copyright file and its (native) Debian changelog.
find_program(QUORVEL_GZIP gzip REQUIRED)
foreach(pair "companion;quorvel-companion" "client;quorvel")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(QUORVEL_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
                 ${PROJECT_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz
    COMMAND ${QUORVEL_GZIP} -9nkf ${PROJECT_BINARY_DIR}/packaging/${package}/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/${package}/changelog
    COMMENT "Compressing the changelog of ${package}")
  add_custom_target(${package}-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
