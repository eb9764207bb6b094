# Native Linux HID: hidraw nodes found and watched through libudev. Included
# from platform.cmake.
kez_require_pkg_config(LIBUDEV libudev DEBIAN libudev-dev)

# The backend, interface paths, the udev helpers, the hot-plug monitor and the
# access advice.
kez_iap_platform_library(iap_linux_hid
  ${CMAKE_CURRENT_LIST_DIR}/linux_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_hid_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_udev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udev_notice_source.cpp)
# "linux_hid_path.h" for the folder's own tests and fuzz targets.
target_include_directories(iap_linux_hid PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(iap_linux_hid
  PUBLIC PkgConfig::LIBUDEV iap_posix iap_procfs iap_hid_descriptor)
set(KEZ_IAP_NATIVE_LIB iap_linux_hid)
