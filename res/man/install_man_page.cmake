# Installs one man page into KEZ_MAN_DESTINATION with the path of the udev
# rules as this install places them (made from KEZ_MAN_PAGE_TEMPLATE, the
# page before a prefix was put in; KEZ_MAN_PAGE names it), gzipped the way
# Debian wants man pages. Included by install(CODE), where
# CMAKE_INSTALL_PREFIX is the prefix of this install (the package's /usr under
# cpack) and DESTDIR the staging folder.
include("${CMAKE_CURRENT_LIST_DIR}/udev_rules_path.cmake")
file(READ "${KEZ_MAN_PAGE_TEMPLATE}" _page)
kez_man_udev_rules("${_page}" "${CMAKE_INSTALL_PREFIX}" "${KEZ_UDEV_RULES_DIR}" _page)
get_filename_component(_name "${KEZ_MAN_PAGE}" NAME)
if(IS_ABSOLUTE "${KEZ_MAN_DESTINATION}")
  set(_dir "$ENV{DESTDIR}${KEZ_MAN_DESTINATION}")
else()
  set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KEZ_MAN_DESTINATION}")
endif()
file(MAKE_DIRECTORY "${_dir}")
message(STATUS "Installing: ${_dir}/${_name}.gz")
file(WRITE "${_dir}/${_name}" "${_page}")
execute_process(COMMAND gzip -9nf "${_dir}/${_name}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${_dir}/${_name}")
endif()
