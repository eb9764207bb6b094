# Which processes have an interface open, from /proc and the kernel's socket
# diagnostics (Linux). Included from platform.cmake.
kez_iap_platform_library(iap_procfs ${CMAKE_CURRENT_LIST_DIR}/openers.cpp)
target_link_libraries(iap_procfs PUBLIC iap_posix)
