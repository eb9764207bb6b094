# The system this build is for, decided once: KEZ_SYSTEM (linux or windows).
# Four folders split by system; this table names the part each one takes.
# A folder's part <impl> lives in <folder>/<impl>/<impl>.cmake and is
# included with kez_include_system_part(<folder>). A new system adds a row
# here and a part in each folder (docs/PORTING.md).
#
#                       linux     windows
#   iap/platform        linux     windows   the native HID backend
#   iap/platform (os)   posix     winsock   what the platform layer shares
#   tools/system        posix     windows   console, child processes
#   package/crypto      openssl   cng       signature checks
#   app                 qt        win32     the window's front end
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KEZ_SYSTEM linux)
  set(KEZ_PART_iap_platform linux)
  set(KEZ_PART_iap_platform_os posix)
  set(KEZ_PART_tools_system posix)
  set(KEZ_PART_package_crypto openssl)
  set(KEZ_PART_app qt)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KEZ_SYSTEM windows)
  set(KEZ_PART_iap_platform windows)
  set(KEZ_PART_iap_platform_os winsock)
  set(KEZ_PART_tools_system windows)
  set(KEZ_PART_package_crypto cng)
  set(KEZ_PART_app win32)
else()
  message(FATAL_ERROR "KEZ_IAPTool has no port to ${CMAKE_SYSTEM_NAME} (docs/PORTING.md)")
endif()

# kez_system_part(<out-var> <folder> [<row>]): the part <folder> (relative to
# the project, e.g. tools/system) takes on this system; <row> tells apart two
# rows of one folder (iap/platform os).
function(kez_system_part out folder)
  string(REPLACE "/" "_" _key "${folder}")
  if(ARGN)
    string(APPEND _key "_${ARGN}")
  endif()
  if(NOT DEFINED KEZ_PART_${_key})
    message(FATAL_ERROR "no part of ${folder} is named for ${KEZ_SYSTEM} (cmake/system.cmake)")
  endif()
  set(${out} ${KEZ_PART_${_key}} PARENT_SCOPE)
endfunction()

# kez_include_system_part(<folder> [<row>]): includes <folder>/<part>/<part>.cmake.
# A macro: the part defines targets and variables in the caller's scope.
macro(kez_include_system_part folder)
  kez_system_part(_kez_part ${folder} ${ARGN})
  include(${PROJECT_SOURCE_DIR}/${folder}/${_kez_part}/${_kez_part}.cmake)
endmacro()

# kez_require_package(<Package> DEBIAN <debian-package> [find_package args...]):
# find_package that stops configure with the Debian package to install.
macro(kez_require_package name)
  cmake_parse_arguments(_kez_req "" "DEBIAN" "" ${ARGN})
  find_package(${name} ${_kez_req_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} was not found: install the Debian package "
                        "${_kez_req_DEBIAN} (scripts/setup.sh installs it)")
  endif()
endmacro()

# kez_require_program(<VAR> <program> DEBIAN <debian-package>)
function(kez_require_program var program)
  cmake_parse_arguments(_kez_req "" "DEBIAN" "" ${ARGN})
  find_program(${var} ${program})
  if(NOT ${var})
    message(FATAL_ERROR "${program} was not found: install the Debian package "
                        "${_kez_req_DEBIAN} (scripts/setup.sh installs it)")
  endif()
endfunction()

# kez_require_pkg_config(<prefix> <module> DEBIAN <debian-package>): an
# imported target PkgConfig::<prefix>.
macro(kez_require_pkg_config prefix module)
  kez_require_package(PkgConfig DEBIAN pkg-config)
  if(NOT COMMAND pkg_check_modules)
    message(FATAL_ERROR "pkg-config was not found: install the Debian package pkg-config")
  endif()
  cmake_parse_arguments(_kez_req "" "DEBIAN" "" ${ARGN})
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${module} (pkg-config) was not found: install the Debian package "
                        "${_kez_req_DEBIAN} (scripts/setup.sh installs it)")
  endif()
endmacro()

# kez_link_warnings(<dir>): every target built from <dir> and the project's
# folders below it links kez_warnings (third-party folders are left alone).
function(kez_link_warnings dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${_target} PRIVATE kez_warnings)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_subdir}" NORMALIZE _ours)
    if(_ours)
      kez_link_warnings(${_subdir})
    endif()
  endforeach()
endfunction()
