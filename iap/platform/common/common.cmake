# Portable code that several platforms share. Included from platform.cmake.
# The report-descriptor parser: the Linux backend reads capabilities with it,
# and kez-iaptool's caps command uses it on every system.
kez_iap_platform_library(iap_hid_descriptor ${CMAKE_CURRENT_LIST_DIR}/hid_descriptor.cpp)
# The lock file a device's hold is named by, on every bus that holds by file.
kez_iap_platform_library(iap_port_hold_name ${CMAKE_CURRENT_LIST_DIR}/port_hold_name.cpp)
