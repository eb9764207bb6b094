# Where `cmake --install` puts things, and how installed programs find the
# installed library. Included before any target is made: targets take their
# install RUNPATH from CMAKE_INSTALL_RPATH when they are created.

# The library goes to lib/<multiarch> under any prefix (the dynamic loader on
# Debian searches /usr/local/lib/<multiarch> too), not only under /usr where
# GNUInstallDirs would choose it by itself.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE
   AND NOT KEZ_SYSTEM STREQUAL "windows")
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# Programs in the build tree find the library through a RUNPATH into the build
# tree (kez_install_program below). Installed ones find it through the
# loader's standard path when it is installed into a system directory (Debian
# packages must not carry a RUNPATH there), and through a RUNPATH relative to
# their own location otherwise, so that a tree installed under any prefix, or
# moved as a whole, still starts.
set(_kez_system_libdir OFF)
foreach(_dir IN LISTS CMAKE_C_IMPLICIT_LINK_DIRECTORIES CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  if(_dir STREQUAL CMAKE_INSTALL_FULL_LIBDIR)
    set(_kez_system_libdir ON)
  endif()
endforeach()
if(_kez_system_libdir)
  set(_kez_rpath_default OFF)
else()
  set(_kez_rpath_default ON)
endif()
option(KEZ_INSTALL_RPATH
       "Installed programs carry a RUNPATH \$ORIGIN/../<libdir> to the installed library"
       ${_kez_rpath_default})
if(KEZ_INSTALL_RPATH AND NOT KEZ_SYSTEM STREQUAL "windows")
  file(RELATIVE_PATH _kez_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(CMAKE_INSTALL_RPATH "\$ORIGIN/${_kez_bin_to_lib}")
endif()

# kez_install_program(TARGET COMPONENT [LINKS_DEVICE_LIBRARY])
# Installs a program into the bin directory. Left to itself, CMake would link
# an installed program with its build-tree RUNPATH padded with ':' up to the
# install RUNPATH's length (to rewrite it in place when installing), and the
# loader reads every empty entry as the current directory: a library planted
# where a build-tree program is started (perhaps with sudo) would be loaded.
# So the program is linked once with a RUNPATH of no empty entry and never
# relinked (the Ninja generator cannot relink for installing): for a program
# that links the device library, the library's build folder relative to
# $ORIGIN followed by the install RUNPATH, which reserves the room for it;
# installing then sets the installed copy's RUNPATH to the install one, or
# removes it. The last entry ends in '/' so that the linker shares no tail of
# the string with a symbol's name, which the in-place rewrite would spoil. A
# program without the device library has no RUNPATH in either tree.
function(kez_install_program target component)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "LINKS_DEVICE_LIBRARY" "" "")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(KEZ_SYSTEM STREQUAL "windows")
    return()
  endif()
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
  if(NOT _arg_LINKS_DEVICE_LIBRARY)
    return()
  endif()
  set(_entries
    "\$ORIGIN/$<PATH:RELATIVE_PATH,$<TARGET_FILE_DIR:mcuprogramiap>,$<TARGET_FILE_DIR:${target}>>"
    ${CMAKE_INSTALL_RPATH})
  list(JOIN _entries ":" _runpath)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_runpath}/")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(_bindir "${CMAKE_INSTALL_BINDIR}")
  else()
    set(_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  string(REPLACE "$" "\\$" _install_runpath "${CMAKE_INSTALL_RPATH}")
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}${_bindir}/$<TARGET_FILE_NAME:${target}>\"
                         NEW_RPATH \"${_install_runpath}\")"
    COMPONENT ${component})
endfunction()

# libmcuprogramiap.so.2.0.1 with SONAME libmcuprogramiap.so.2: the major
# number follows the tool's, and changes only when the C interface breaks
# (the library's Debian package is named after it).
set(KEZ_IAP_SOVERSION ${PROJECT_VERSION_MAJOR})
set(KEZ_IAP_LIBRARY_VERSION
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})

# What goes into which Debian package (cmake/packaging.cmake).
set(KEZ_COMPONENT_TOOL tool)
set(KEZ_COMPONENT_LIBRARY library)
set(KEZ_COMPONENT_DEV dev)
set(KEZ_COMPONENT_DEVSIM devsim)
