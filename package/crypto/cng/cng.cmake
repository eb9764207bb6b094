# Signature checks with CNG: bcrypt.dll is loaded from System32 at first use,
# not linked. Included from package/CMakeLists.txt.
target_sources(kez_bundle PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crypto_cng.cpp)
