# The header-only libraries (nlohmann-json, CLI11) are installed for the build
# machine under /usr/include. Their package files would put all of
# /usr/include on a cross compiler's path, where the build machine's C library
# headers shadow the target's. The cross build sees only their own folders,
# through links in the build tree; the package files then find the targets
# already defined and leave them alone.
set(_kez_cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${_kez_cross_include})
foreach(_dir nlohmann:nlohmann-json3-dev CLI:libcli11-dev)
  string(REPLACE ":" ";" _dir "${_dir}")
  list(GET _dir 1 _package)
  list(GET _dir 0 _dir)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: install the Debian package "
                        "${_package} (scripts/setup.sh installs it)")
  endif()
  if(NOT EXISTS ${_kez_cross_include}/${_dir})
    file(CREATE_LINK /usr/include/${_dir} ${_kez_cross_include}/${_dir} SYMBOLIC)
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_kez_cross_include})
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_kez_cross_include})
