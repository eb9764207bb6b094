# The man pages of the build tree name the udev rules where an install under
# the configured prefix puts them, and keep no placeholder for it. The
# installed pages: FILES names the udev rules where this install puts them
# (and says so when udev does not read that folder), ENVIRONMENT lists each
# variable once, and kez-iaptool's page has its EXAMPLES.
#   cmake -DMAN_INSTALL=build/res/man/cmake_install.cmake -DMAN_DIR=build/res/man
#         -DBUILD_RULES=/usr/local/lib/udev/rules.d/70-kez-iaptool.rules -DWORK=dir
#         -P man_page_test.cmake
function(install_pages prefix out)
  file(REMOVE_RECURSE "${WORK}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK}
                          ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${prefix} -P ${MAN_INSTALL}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing the man pages under ${prefix} failed (${rc})")
  endif()
  execute_process(COMMAND gzip -dc ${WORK}${prefix}/share/man/man1/kez-iaptool.1.gz
                  OUTPUT_VARIABLE page RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "no kez-iaptool page under ${prefix}")
  endif()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

file(GLOB built_pages "${MAN_DIR}/*.1.gz")
if(NOT built_pages)
  message(FATAL_ERROR "no man pages in ${MAN_DIR}")
endif()
foreach(built IN LISTS built_pages)
  execute_process(COMMAND gzip -dc ${built} OUTPUT_VARIABLE page RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${built} does not decompress")
  endif()
  string(FIND "${page}" "KEZ-UDEV" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${built} keeps a placeholder")
  endif()
  if(built MATCHES "/kez-iaptool[.]1[.]gz$")
    string(FIND "${page}" "\n.I ${BUILD_RULES}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${built} does not name ${BUILD_RULES}")
    endif()
  endif()
endforeach()

install_pages(/usr page)
foreach(expected "\n.I /usr/lib/udev/rules.d/70-kez-iaptool.rules\n" "\n.SH EXAMPLES\n")
  string(FIND "${page}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the page for /usr lacks ${expected}")
  endif()
endforeach()
foreach(unexpected "KEZ-UDEV" "udev does not read")
  string(FIND "${page}" "${unexpected}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the page for /usr says ${unexpected}")
  endif()
endforeach()
foreach(variable IAP_VHID_DIR=DIR IAP_PORT=PORT IAP_TRACE=FILE "LC_ALL, LC_MESSAGES, LANG")
  string(REGEX MATCHALL "\n *(\\.B )?${variable}[ \n]" entries "${page}")
  list(LENGTH entries count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${variable} is listed ${count} times")
  endif()
endforeach()

install_pages(/opt/kez page)
foreach(expected "\n.I /opt/kez/lib/udev/rules.d/70-kez-iaptool.rules\n" "udev does not read this folder")
  string(FIND "${page}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the page for /opt/kez lacks ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
