# Native Windows HID: the HID class through SetupAPI, the device tree through
# the configuration manager, arrival and removal notices through a
# message-only window. Included from platform.cmake.
#
# Every Windows call goes through one table (win32_api.h): the library links
# the system's table, the tests a scripted one (tests/windows/). The table
# loads setupapi, hid and cfgmgr32 from System32 itself, so they are not linked.
kez_iap_platform_library(iap_windows_hid
  ${CMAKE_CURRENT_LIST_DIR}/win32_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_hub_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_notice_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_access.cpp)
target_link_libraries(iap_windows_hid PUBLIC iap_winsock ws2_32)
set(KEZ_IAP_NATIVE_LIB iap_windows_hid)
