# What POSIX systems share: owned descriptors, flock claims, waits against a
# deadline, the notices' wake-up pipe and wait. Included from platform.cmake.
kez_iap_platform_library(iap_posix
  ${CMAKE_CURRENT_LIST_DIR}/flock_claim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_hold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/poll_until.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notice_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notice_wait.cpp)
find_package(Threads REQUIRED)
target_link_libraries(iap_posix PUBLIC Threads::Threads iap_port_hold_name)
set(KEZ_IAP_SYSTEM_LIB iap_posix)
