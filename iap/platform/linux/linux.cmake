# Native Linux HID: hidraw nodes found and watched through libudev.
# Included from iap/CMakeLists.txt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET GLOBAL libudev)

# The report descriptor parser, interface paths, the udev helpers, the
# hot-plug monitor and the access check: shared by the device library, the
# window's notice source and the command-line tool.
add_library(iap_linux_hid STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hid_descriptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_hid_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_udev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flock_claim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_notice_source.cpp)
target_include_directories(iap_linux_hid PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(iap_linux_hid PUBLIC PkgConfig::LIBUDEV)
set_target_properties(iap_linux_hid PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
