# The Debian package: `cpack -G DEB` in a build folder (see the README). Everything `cmake
# --install` lays out, under /usr, with the udev rules where udev reads them.
set(CPACK_PACKAGE_NAME cfbdm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the cfbdm developers")
set(CPACK_PACKAGE_CONTACT "cfbdm developers <maintainers@cfbdm.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ColdFire BDM debug-interface library and tools")
# Debian shows the description as it stands: lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "libcfbdm reaches ColdFire microcontrollers (V2, V3 and V4 cores) through\n\
Background Debug Mode: memory and registers, run control, device\n\
identification, JTAG and program loading, through parallel-port cables, PCI\n\
cards, USB pods, FTDI and open-source pods, and stand-alone programmers over\n\
the network, serial lines or USB. The package holds the library with its\n\
development files, the cfbdm tool (with its GDB server), the target simulator\n\
cfbdm-sim, cfbdm-trace and cfbdm-fwpack, and udev rules that open the USB\n\
devices to their users.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://cfbdm.org")
# Dependencies as dpkg-shlibdeps finds them, and a shlibs file for hosts that link the library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/share/debian/postinst
  ${PROJECT_SOURCE_DIR}/share/debian/postrm ${PROJECT_SOURCE_DIR}/share/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
