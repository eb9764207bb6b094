# Where `cmake --install` puts things, and how installed programs find the
# installed library. Included before any target is made: targets take their
# install RUNPATH from CMAKE_INSTALL_RPATH when they are created.

# The library goes to lib/<multiarch> under any prefix (the dynamic loader on
# Debian searches /usr/local/lib/<multiarch> too), not only under /usr where
# GNUInstallDirs would choose it by itself.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND NOT WIN32)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# Programs in the build tree keep their RUNPATH into the build tree. Installed
# ones find the library through the loader's standard path when it is installed
# into a system directory (Debian packages must not carry a RUNPATH there), and
# through a RUNPATH relative to their own location otherwise, so that a tree
# installed under any prefix, or moved as a whole, still starts.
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
if(KEZ_INSTALL_RPATH AND NOT WIN32)
  file(RELATIVE_PATH _kez_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(CMAKE_INSTALL_RPATH "\$ORIGIN/${_kez_bin_to_lib}")
endif()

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
