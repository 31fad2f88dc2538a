# Installing Lumivex as a desktop application: the executable, its desktop
# entry and its icon in the standard places under the prefix, and a Debian
# package of the same files made by CPack (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

set(LUMIVEX_APP_ID org.lumivex.desktop)
set(LUMIVEX_ICON ${CMAKE_CURRENT_SOURCE_DIR}/ui/icon.png)

# The icon goes into the hicolor folder of its own pixel size, read from the
# PNG header (width and height are the two big-endian words at byte 16), so a
# redrawn icon of another size still lands where icon themes look for it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LUMIVEX_ICON})
file(READ ${LUMIVEX_ICON} lumivex_png_head LIMIT 24 HEX)
string(SUBSTRING "${lumivex_png_head}" 0 16 lumivex_png_signature)
if(NOT lumivex_png_signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "${LUMIVEX_ICON} is not a PNG image")
endif()
string(SUBSTRING "${lumivex_png_head}" 32 8 lumivex_png_width)
string(SUBSTRING "${lumivex_png_head}" 40 8 lumivex_png_height)
math(EXPR lumivex_icon_width "0x${lumivex_png_width}")
math(EXPR lumivex_icon_height "0x${lumivex_png_height}")
if(NOT lumivex_icon_width EQUAL lumivex_icon_height)
  message(FATAL_ERROR "${LUMIVEX_ICON} must be square, not ${lumivex_icon_width}x${lumivex_icon_height}")
endif()
set(LUMIVEX_ICON_SIZE ${lumivex_icon_width}x${lumivex_icon_height})

install(TARGETS lumivex
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  BUNDLE DESTINATION .)

# The desktop entry, the icon theme and the Debian package are for Linux; on
# macOS the application bundle carries its own identity.
if(APPLE)
  return()
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${LUMIVEX_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LUMIVEX_ICON}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${LUMIVEX_ICON_SIZE}/apps
  RENAME ${LUMIVEX_APP_ID}.png)

# The Debian package. dpkg-shlibdeps turns the libraries the executable links
# into package dependencies; the programs it runs (ssh, curl) and the
# keychain it uses are added by name. Qt's xcb platform plugin and the web engine's helper process,
# resources and locales come with the Qt runtime packages those pull in.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumivex)
set(CPACK_PACKAGE_VENDOR "Lumivex")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Manage vLLM model servers on local or remote GPU machines")
set(CPACK_PACKAGE_DESCRIPTION
  "Lumivex keeps a list of GPU machines (this computer and machines reached with ssh), runs diagnostics, reads the GPU, lists model folders, starts a model as an HTTP API with vLLM in Docker, controls containers and shows their logs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lumivex developers <lumivex@lumivex.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# API keys are kept in the desktop's keychain: QtKeychain (linked) loads
# libsecret at run time and reaches the Secret Service over the D-Bus session
# bus; gnome-keyring provides the service where no other keychain does.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client, curl, libsecret-1-0, dbus, gnome-keyring | kwalletmanager")
include(CPack)
