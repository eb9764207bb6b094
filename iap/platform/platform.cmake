# The platform layer. Included from iap/CMakeLists.txt; cmake/system.cmake
# names the native folder (iap/platform) and the shared system folder
# (iap/platform/os) for this system. Every file here includes the seams and the shared
# folders relative to iap/platform ("posix/unique_fd.h"), never through "../".
#
#   iap_hid_descriptor  common/: the portable report-descriptor parser
#   iap_posix           posix/: file descriptors, advisory locks, polling, the
#   | iap_winsock       winsock/: notice wake-up channel and wait (one of the two, by system)
#   iap_procfs          procfs/: which other processes have an interface open (Linux)
#   iap_bus_choice      the choice of bus and the virtual bus's attribute files and scan
#   KEZ_IAP_NATIVE_LIB  the native folder's library (native.h, access_advice.h)
#   iap_notices         CreateDeviceNoticeSource, WaitForNotices (notice_source.h)
#   KEZ_IAP_PLATFORM_SOURCES  what the device library's core compiles in: the
#                       backend factory and the virtual bus's connection
set(KEZ_IAP_PLATFORM_DIR ${CMAKE_CURRENT_LIST_DIR})

# A static library of the platform layer: position-independent and hidden, as
# it ends up inside the shared library too.
function(kez_iap_platform_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${KEZ_IAP_PLATFORM_DIR})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

include(${KEZ_IAP_PLATFORM_DIR}/common/common.cmake)
# The shared system folder: defines its library and names it in
# KEZ_IAP_SYSTEM_LIB.
kez_include_system_part(iap/platform os)
if(NOT TARGET "${KEZ_IAP_SYSTEM_LIB}")
  message(FATAL_ERROR "platform/${_kez_part} defines no KEZ_IAP_SYSTEM_LIB")
endif()
if(KEZ_SYSTEM STREQUAL "linux")
  include(${KEZ_IAP_PLATFORM_DIR}/procfs/procfs.cmake)
endif()
include(${KEZ_IAP_PLATFORM_DIR}/vhid/vhid.cmake)

# The native folder: defines its library and names it in KEZ_IAP_NATIVE_LIB.
kez_include_system_part(iap/platform)
if(NOT TARGET "${KEZ_IAP_NATIVE_LIB}")
  message(FATAL_ERROR "platform/${_kez_part} defines no KEZ_IAP_NATIVE_LIB")
endif()

# Arrival and removal notices on every system: the virtual bus's when
# IAP_VHID_DIR is set, the native folder's otherwise. For the window, the
# command line's --wait and --watch; never part of the shared library.
kez_iap_platform_library(iap_notices
  ${KEZ_IAP_PLATFORM_DIR}/notice_factory.cpp ${KEZ_IAP_VHID_NOTICE_SOURCES})
target_link_libraries(iap_notices PUBLIC ${KEZ_IAP_NATIVE_LIB} ${KEZ_IAP_SYSTEM_LIB} PRIVATE iap_bus_choice)

set(KEZ_IAP_PLATFORM_SOURCES
  ${KEZ_IAP_PLATFORM_DIR}/backend_factory.cpp ${KEZ_IAP_VHID_BACKEND_SOURCES})
set(KEZ_IAP_PLATFORM_LIBS ${KEZ_IAP_NATIVE_LIB} ${KEZ_IAP_SYSTEM_LIB} iap_bus_choice
  iap_port_hold_name)
if(KEZ_SYSTEM STREQUAL "linux")
  list(APPEND KEZ_IAP_PLATFORM_LIBS iap_procfs)
endif()
