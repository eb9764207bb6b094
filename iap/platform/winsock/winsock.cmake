# What the Windows parts share: the notices' wake-up channel (a loopback
# socket pair) and their wait (WSAPoll). Included from platform.cmake.
kez_iap_platform_library(iap_winsock
  ${CMAKE_CURRENT_LIST_DIR}/notice_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notice_wait.cpp)
target_link_libraries(iap_winsock PUBLIC ws2_32)
set(KEZ_IAP_SYSTEM_LIB iap_winsock)
