# Builds one man page: help2man over PROGRAM's --help and --version with the
# sections of INCLUDE, plus (SUBCOMMANDS) every subcommand's own --help and
# (EXIT_STATUS) an EXIT STATUS section from the exit statuses --help lists. Writes OUTPUT,
# compressed the way Debian wants man pages (gzip -9n: no name, no time).
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DDESCRIPTION=... -DINCLUDE=...
#         [-DSUBCOMMANDS=ON] [-DEXIT_STATUS=ON] -DOUTPUT=x.1.gz -P man_page.cmake

get_filename_component(_work "${OUTPUT}" DIRECTORY)
set(_extra "${_work}/${NAME}.generated.h2m")
set(_roff "${_work}/${NAME}.1")

# Text that roff must show as it is: backslashes escaped, and no line may
# start with a control character (nor with "[", which help2man would take
# for the start of an include section).
function(_roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'[])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help must not depend on the builder's device settings.
foreach(_var IAP_VHID_DIR IAP_TRACE IAP_PORT)
  unset(ENV{${_var}})
endforeach()

# --version prints "<product> <version>"; the page is titled with the
# program's own name, so only the version is taken from it.
execute_process(COMMAND "${PROGRAM}" --version
                OUTPUT_VARIABLE _version_text RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _version_text MATCHES "([0-9][0-9.]*)[ \t\r\n]*$")
  message(FATAL_ERROR "${PROGRAM} --version failed (${_rc}): ${_version_text}")
endif()
set(_version "${CMAKE_MATCH_1}")

set(_content "")

if(SUBCOMMANDS)
  execute_process(COMMAND "${PROGRAM}" --help
                  OUTPUT_VARIABLE _help RESULT_VARIABLE _rc
                 )
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${_rc})")
  endif()
  # The parser lists its subcommands after a "Subcommands:" line, one per
  # line, the name first, up to the next line that is not indented.
  string(REPLACE ";" "," _help_lines "${_help}")
  string(REPLACE "\n" ";" _help_lines "${_help_lines}")
  set(_names "")
  set(_in_list OFF)
  foreach(_line IN LISTS _help_lines)
    if(_line MATCHES "^[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:")
      set(_in_list ON)
    elseif(_in_list AND _line MATCHES "^  +([a-z0-9][a-z0-9-]*)( |$)")
      list(APPEND _names "${CMAKE_MATCH_1}")
    elseif(_in_list AND _line MATCHES "^[^ ]")
      break()
    endif()
  endforeach()
  if(NOT _names)
    message(FATAL_ERROR "no subcommand names found in ${PROGRAM} --help")
  endif()
  string(APPEND _content "[SUBCOMMANDS]\n")
  foreach(_sub IN LISTS _names)
    execute_process(COMMAND "${PROGRAM}" ${_sub} --help
                    OUTPUT_VARIABLE _sub_help RESULT_VARIABLE _rc
                   )
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${_sub} --help failed (${_rc})")
    endif()
    string(STRIP "${_sub_help}" _sub_help)
    _roff_escape("${_sub_help}" _sub_help)
    string(APPEND _content ".SS ${_sub}\n.nf\n${_sub_help}\n.fi\n")
  endforeach()
endif()

if(EXIT_STATUS)
  # The help's exit-status block, which the tool renders from its table of
  # statuses: a heading line starting "Exit status", then "  N    meaning"
  # entries whose continuation lines are indented further, up to a blank
  # line. The text keeps its ";" and brackets through CMake's lists.
  execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${_rc})")
  endif()
  string(ASCII 1 _semicolon)
  string(ASCII 2 _open)
  string(ASCII 3 _close)
  string(REPLACE ";" "${_semicolon}" _help "${_help}")
  string(REPLACE "[" "${_open}" _help "${_help}")
  string(REPLACE "]" "${_close}" _help "${_help}")
  string(REPLACE "\n" ";" _help_lines "${_help}")
  # One "code;meaning" pair per entry, the meaning's own ";" still hidden.
  set(_entries "")
  set(_code "")
  set(_meaning "")
  set(_in_block OFF)
  foreach(_line IN LISTS _help_lines)
    if(NOT _in_block)
      if(_line MATCHES "^Exit status")
        set(_in_block ON)
      endif()
      continue()
    endif()
    if(_line MATCHES "^   +(.*)$" AND NOT _code STREQUAL "")
      string(APPEND _meaning " ${CMAKE_MATCH_1}")
      continue()
    endif()
    if(NOT _code STREQUAL "")
      list(APPEND _entries "${_code}" "${_meaning}")
      set(_code "")
    endif()
    if(_line MATCHES "^  ([0-9]+) +(.*)$")
      set(_code "${CMAKE_MATCH_1}")
      set(_meaning "${CMAKE_MATCH_2}")
    else()
      break()
    endif()
  endforeach()
  if(NOT _code STREQUAL "")
    list(APPEND _entries "${_code}" "${_meaning}")
  endif()
  if(NOT _entries)
    message(FATAL_ERROR "no exit statuses found in ${PROGRAM} --help")
  endif()
  set(_codes "")
  list(LENGTH _entries _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _entries ${_i} _code)
    list(GET _entries ${_j} _meaning)
    string(REPLACE "${_semicolon}" ";" _meaning "${_meaning}")
    string(REPLACE "${_open}" "[" _meaning "${_meaning}")
    string(REPLACE "${_close}" "]" _meaning "${_meaning}")
    _roff_escape("${_meaning}" _meaning)
    string(APPEND _codes ".TP\n.B ${_code}\n${_meaning}\n")
  endforeach()
  string(APPEND _content "[EXIT STATUS]\n${_codes}")
endif()

set(_includes "--include=${INCLUDE}")
if(NOT _content STREQUAL "")
  file(WRITE "${_extra}" "${_content}")
  list(APPEND _includes "--include=${_extra}")
endif()

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${DESCRIPTION}"
          "--version-string=${_version}"
          ${_includes} "--output=${_roff}" "${PROGRAM}"
  RESULT_VARIABLE _rc
 )
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM} (${_rc})")
endif()
# The page names the program by its installed name, not the build path.
file(READ "${_roff}" _page)
get_filename_component(_built_dir "${PROGRAM}" DIRECTORY)
string(REPLACE "${_built_dir}/" "" _page "${_page}")
file(WRITE "${_roff}" "${_page}")

execute_process(COMMAND gzip -9nf "${_roff}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${_roff}")
endif()
if(NOT "${_roff}.gz" STREQUAL "${OUTPUT}")
  file(RENAME "${_roff}.gz" "${OUTPUT}")
endif()
