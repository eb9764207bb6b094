# Builds one man page: help2man over PROGRAM's --help and --version with the
# sections of INCLUDE, plus (SUBCOMMANDS) every subcommand's own --help,
# (EXIT_STATUS) an EXIT STATUS section from the exit statuses --help lists
# and (ENVIRONMENT_FROM) an ENVIRONMENT section from the IAP_ variables that
# program's --help lists. Writes OUTPUT, compressed the way Debian wants man
# pages (gzip -9n: no name, no time).
# The page names the udev rules where an install under PREFIX puts them
# (UDEV_RULES_DIR); NAME.1.in beside it keeps the page before that, for
# install to name them for its own prefix.
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DDESCRIPTION=... -DINCLUDE=...
#         [-DSUBCOMMANDS=ON] [-DEXIT_STATUS=ON] [-DENVIRONMENT_FROM=program]
#         -DPREFIX=/usr/local -DUDEV_RULES_DIR=lib/udev/rules.d
#         -DOUTPUT=x.1.gz -P man_page.cmake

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

# The tagged entries of one block of PROGRAM's --help, as man page items: the
# block starts at the line matching HEADING and ends at a blank line; each
# entry is "  TAG  text" with its continuation lines indented further (how
# kez-iaptool renders its tables of exit statuses and environment
# variables). Only tags matching TAG_REGEX are kept. Sets OUT to ".TP"
# items, "" when the block has none.
function(_help_items program heading tag_regex out)
  execute_process(COMMAND "${program}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} --help failed (${rc})")
  endif()
  # The text keeps its ";" and brackets through CMake's lists.
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REPLACE ";" "${semicolon}" help "${help}")
  string(REPLACE "[" "${open}" help "${help}")
  string(REPLACE "]" "${close}" help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  # One tag and one text per entry, in turn.
  set(entries "")
  set(tag "")
  set(in_block OFF)
  foreach(line IN LISTS lines)
    if(NOT in_block)
      if(line MATCHES "${heading}")
        set(in_block ON)
      endif()
      continue()
    endif()
    if(line MATCHES "^   +(.*)$" AND NOT tag STREQUAL "")
      string(APPEND text " ${CMAKE_MATCH_1}")
      continue()
    endif()
    if(NOT tag STREQUAL "")
      list(APPEND entries "${tag}" "${text}")
      set(tag "")
    endif()
    if(line MATCHES "^  ([^ ]+( [^ ]+)*)  +([^ ].*)$")
      set(tag "${CMAKE_MATCH_1}")
      set(text "${CMAKE_MATCH_3}")
    else()
      break()
    endif()
  endforeach()
  if(NOT tag STREQUAL "")
    list(APPEND entries "${tag}" "${text}")
  endif()
  set(items "")
  list(LENGTH entries count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET entries ${i} tag)
      list(GET entries ${j} text)
      if(NOT tag MATCHES "${tag_regex}")
        continue()
      endif()
      foreach(part tag text)
        string(REPLACE "${semicolon}" ";" ${part} "${${part}}")
        string(REPLACE "${open}" "[" ${part} "${${part}}")
        string(REPLACE "${close}" "]" ${part} "${${part}}")
        _roff_escape("${${part}}" ${part})
      endforeach()
      string(APPEND items ".TP\n.B ${tag}\n${text}\n")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

if(EXIT_STATUS)
  _help_items("${PROGRAM}" "^Exit status" "^[0-9]+$" _items)
  if(_items STREQUAL "")
    message(FATAL_ERROR "no exit statuses found in ${PROGRAM} --help")
  endif()
  string(APPEND _content "[EXIT STATUS]\n${_items}")
endif()

if(ENVIRONMENT_FROM)
  # The device library's variables as the command-line tool documents them.
  _help_items("${ENVIRONMENT_FROM}" "^Environment:" "^IAP_" _items)
  if(_items STREQUAL "")
    message(FATAL_ERROR "no IAP_ variables found in ${ENVIRONMENT_FROM} --help")
  endif()
  string(APPEND _content "[ENVIRONMENT]\n${_items}")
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
file(WRITE "${_roff}.in" "${_page}")
include("${CMAKE_CURRENT_LIST_DIR}/udev_rules_path.cmake")
kez_man_udev_rules("${_page}" "${PREFIX}" "${UDEV_RULES_DIR}" _page)
file(WRITE "${_roff}" "${_page}")

execute_process(COMMAND gzip -9nkf "${_roff}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${_roff}")
endif()
if(NOT "${_roff}.gz" STREQUAL "${OUTPUT}")
  file(RENAME "${_roff}.gz" "${OUTPUT}")
endif()
