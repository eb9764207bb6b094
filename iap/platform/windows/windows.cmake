# Native Windows HID: the HID class through SetupAPI, the device tree through
# the configuration manager, arrival and removal notices through a
# message-only window. Included from iap/CMakeLists.txt in the Windows build.
#
# Every Windows call goes through one table (win32_api.h): the library links
# the system's table, the tests a scripted one (tests/windows/).
add_library(iap_windows_hid STATIC
  ${CMAKE_CURRENT_LIST_DIR}/win32_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_hub_lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows_notice_source.cpp)
# "windows/win32_api.h", "windows/windows_backend.h" for users of the library.
target_include_directories(iap_windows_hid PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(iap_windows_hid PUBLIC setupapi hid cfgmgr32 ws2_32)
set_target_properties(iap_windows_hid PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
