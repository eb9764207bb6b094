# The Windows build's platform parts. Included from iap/CMakeLists.txt.
# KEZ_IAP_NATIVE_SOURCES: the native backend; KEZ_IAP_NATIVE_LIBS: what it
# and the virtual bus over TCP link (Winsock).
# The HID class backend and its notices: the iap_windows_hid library
# (windows.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
set(KEZ_IAP_NATIVE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/windows_access.cpp)
set(KEZ_IAP_NATIVE_LIBS iap_windows_hid ws2_32)


# The report descriptor parser is portable; kez-iaptool's caps command uses it
# on every system.
add_library(iap_hid_descriptor STATIC ${CMAKE_CURRENT_LIST_DIR}/../linux/hid_descriptor.cpp)
target_include_directories(iap_hid_descriptor PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../linux)
