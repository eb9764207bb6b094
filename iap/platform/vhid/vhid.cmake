# The virtual HID bus, on every system. Included from platform.cmake.
#
# iap_bus_choice: the choice of bus, the attribute files and the directory
# scan, shared by the backend and the notices so that both choose and judge
# alike.
kez_iap_platform_library(iap_bus_choice
  ${KEZ_IAP_PLATFORM_DIR}/bus_choice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vhid_attributes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vhid_scan.cpp)
target_link_libraries(iap_bus_choice PRIVATE nlohmann_json::nlohmann_json)

# The connection: the interface's SOCK_SEQPACKET socket where there is one,
# its TCP port on Windows.
if(KEZ_SYSTEM STREQUAL "windows")
  set(KEZ_IAP_VHID_BACKEND_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhid_backend_tcp.cpp)
else()
  set(KEZ_IAP_VHID_BACKEND_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhid_backend.cpp)
endif()

# The notices: inotify on Linux, the directory scan elsewhere.
set(KEZ_IAP_VHID_NOTICE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhid_scan_notice_source.cpp)
if(KEZ_SYSTEM STREQUAL "linux")
  list(APPEND KEZ_IAP_VHID_NOTICE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhid_inotify_notice_source.cpp)
else()
  list(APPEND KEZ_IAP_VHID_NOTICE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhid_scanned_notices.cpp)
endif()
