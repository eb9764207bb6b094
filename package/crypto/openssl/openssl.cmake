# Signature checks with OpenSSL 3's libcrypto. Included from
# package/CMakeLists.txt.
kez_require_package(OpenSSL DEBIAN libssl-dev 3)
target_sources(kez_bundle PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crypto_openssl.cpp)
target_link_libraries(kez_bundle PRIVATE OpenSSL::Crypto)
