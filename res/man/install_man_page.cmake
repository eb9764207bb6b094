# Installs one man page (KEZ_MAN_PAGE, plain roff) into KEZ_MAN_DESTINATION
# with the path of the udev rules as this install places them, gzipped the
# way Debian wants man pages. Included by install(CODE), where
# CMAKE_INSTALL_PREFIX is the prefix of this install (the package's /usr under
# cpack) and DESTDIR the staging folder.
if(IS_ABSOLUTE "${KEZ_UDEV_RULES_DIR}")
  set(_rules "${KEZ_UDEV_RULES_DIR}/70-kez-iaptool.rules")
else()
  set(_rules "${CMAKE_INSTALL_PREFIX}/${KEZ_UDEV_RULES_DIR}/70-kez-iaptool.rules")
endif()
cmake_path(NORMAL_PATH _rules)
get_filename_component(_rules_dir "${_rules}" DIRECTORY)
# The folders udev reads its rules from (udev(7)).
set(_udev_reads /etc/udev/rules.d /run/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d
    /lib/udev/rules.d)
list(FIND _udev_reads "${_rules_dir}" _read)
if(_read GREATER -1)
  set(_note "")
else()
  set(_note "udev does not read this folder: copy the file to\n.IR /etc/udev/rules.d ,\nor install with\n.BR \"\\-DKEZ_UDEV_RULES_DIR=/etc/udev/rules.d\" .\n")
endif()
file(READ "${KEZ_MAN_PAGE}" _page)
string(REPLACE "KEZ-UDEV-RULES-PATH" "${_rules}" _page "${_page}")
string(REPLACE "KEZ-UDEV-RULES-NOTE\n" "${_note}" _page "${_page}")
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
