# Debian packages through CPack (bash scripts/package.sh builds them):
#   kez-iaptool          the CLI, the window, udev rules, desktop entry, icons,
#                        metainfo, man pages
#   libmcuprogramiap2    the shared library
#   libmcuprogramiap-dev header, .so link, pkg-config and CMake files
#   iap-devsim           the device simulator and its man page
# Dependencies on system libraries come from dpkg-shlibdeps; the ones among
# our own packages from the component dependencies below.

# Every package carries its copyright file and a compressed changelog under
# /usr/share/doc/<package>, as Debian asks of every binary package (a native
# package: changelog.gz).
set(KEZ_DEB_MAINTAINER "KEZ_IAPTool developers <kez-iaptool@example.invalid>")
set(KEZ_DEB_VERSION ${PROJECT_VERSION})
# The changelog's date is the release's, fixed so that packages rebuild alike.
set(KEZ_DEB_DATE "Thu, 17 Dec 2026 00:00:00 +0000")
set(_kez_debian_dir ${PROJECT_SOURCE_DIR}/res/debian)
set(_kez_deb_packages
  ${KEZ_COMPONENT_TOOL} kez-iaptool
  ${KEZ_COMPONENT_LIBRARY} libmcuprogramiap${KEZ_IAP_SOVERSION}
  ${KEZ_COMPONENT_DEV} libmcuprogramiap-dev
  ${KEZ_COMPONENT_DEVSIM} iap-devsim)
find_program(KEZ_GZIP gzip)
while(_kez_deb_packages)
  list(POP_FRONT _kez_deb_packages _component KEZ_DEB_PACKAGE)
  string(TOUPPER ${_component} _upper)
  set(KEZ_DEB_PACKAGE_${_upper} ${KEZ_DEB_PACKAGE})
  set(_doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${KEZ_DEB_PACKAGE})
  file(MAKE_DIRECTORY ${_doc})
  configure_file(${_kez_debian_dir}/changelog.in ${_doc}/changelog @ONLY)
  if(KEZ_GZIP)
    add_custom_command(OUTPUT ${_doc}/changelog.gz
      COMMAND ${KEZ_GZIP} -9nkf ${_doc}/changelog
      DEPENDS ${_doc}/changelog ${_kez_debian_dir}/changelog.in
      COMMENT "Compressing the changelog of ${KEZ_DEB_PACKAGE}"
      VERBATIM)
    add_custom_target(kez_deb_changelog_${_component} ALL DEPENDS ${_doc}/changelog.gz)
    install(FILES ${_doc}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KEZ_DEB_PACKAGE} COMPONENT ${_component})
  endif()
  install(FILES ${_kez_debian_dir}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KEZ_DEB_PACKAGE} COMPONENT ${_component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kez-iaptool)
set(CPACK_PACKAGE_VENDOR "KEZ_IAPTool developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KEZ_DEB_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/dist CACHE PATH
    "Where cpack writes the packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL
    ${KEZ_COMPONENT_TOOL} ${KEZ_COMPONENT_LIBRARY} ${KEZ_COMPONENT_DEV} ${KEZ_COMPONENT_DEVSIM})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KEZ_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must find our own library to read the programs; the
# dependency on its package comes from the component dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/iap)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Component dependencies become package dependencies (= this version).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${KEZ_DEB_PACKAGE_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DEPENDS ${KEZ_COMPONENT_LIBRARY})
set(CPACK_COMPONENT_TOOL_DESCRIPTION
"firmware upgrade of a keyboard and its USB receiver
KEZ_IAPTool upgrades the firmware of the keyboard (images A and B) and of
its USB receiver (the dongle) over USB HID, from the firmware package built
into the program.
.
This package holds the window (KEZ_IAPTool), the command-line tool
(kez-iaptool) with its package, inspection and conversion commands, and the
udev rules that give the logged-in user access to the devices.")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
    ${_kez_debian_dir}/postinst ${_kez_debian_dir}/postrm)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${KEZ_DEB_PACKAGE_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# A shlibs file (only the library package has a shared object), so that
# programs built against it depend on libmcuprogramiap2 (>= this version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${_kez_debian_dir}/triggers)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
"IAP device library for the keyboard and its USB receiver
libmcuprogramiap drives the keyboard and its USB receiver (the dongle) in
their boot mode over USB HID: search, identify, read device information,
erase, program, verify, end and restart, through 23 C functions named
McuProgramIAP_*.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KEZ_DEB_PACKAGE_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS ${KEZ_COMPONENT_LIBRARY})
set(CPACK_COMPONENT_DEV_DESCRIPTION
"IAP device library for the keyboard and its USB receiver (development files)
libmcuprogramiap drives the keyboard and its USB receiver (the dongle) in
their boot mode over USB HID through 23 C functions named McuProgramIAP_*.
.
This package holds the C headers, the link for development, a pkg-config
file (mcuprogramiap) and a CMake package (find_package(mcuprogramiap)).")

set(CPACK_DEBIAN_DEVSIM_PACKAGE_NAME ${KEZ_DEB_PACKAGE_DEVSIM})
set(CPACK_DEBIAN_DEVSIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_DEVSIM_DESCRIPTION
"simulator of the keyboard and USB receiver in their boot mode
iap-devsim plays keyboards and dongles on a virtual HID bus directory, with
a flash model and configurable faults, so that programs using
libmcuprogramiap (with IAP_VHID_DIR set) can be tried without hardware.")

include(CPack)
