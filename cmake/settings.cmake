# Build settings shared by the package loader, the packer, the device library
# and the simulator. Override with -D on the cmake command line.
set(KEZ_PACKAGE_KEY "K7QX-M2PA-9RZD-4TWE" CACHE STRING
    "Key that scrambles the embedded package resources (XXXX-XXXX-XXXX-XXXX)")
set(KEZ_TOOL_IDENT_TEXT "KEZ@BOOT" CACHE STRING
    "8-character identification text sent by McuProgramIAP_GetFirmwareCnt")
set(KEZ_CUSTOMER_IDENT_TEXT "KEZ@IAP" CACHE STRING
    "7-character identification text sent by McuProgramIAP_GetFirmwareCnt_KEZ")

if(NOT KEZ_PACKAGE_KEY MATCHES "^[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]-[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]-[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]-[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]$")
  message(FATAL_ERROR "KEZ_PACKAGE_KEY must have the form XXXX-XXXX-XXXX-XXXX (letters and digits)")
endif()
string(LENGTH "${KEZ_TOOL_IDENT_TEXT}" _tool_len)
string(LENGTH "${KEZ_CUSTOMER_IDENT_TEXT}" _cust_len)
if(NOT _tool_len EQUAL 8 OR NOT _cust_len EQUAL 7)
  message(FATAL_ERROR "identification texts must be 8 and 7 characters long")
endif()

# Targets that need a setting link this interface library.
add_library(kez_settings INTERFACE)
target_compile_definitions(kez_settings INTERFACE
  KEZ_PACKAGE_KEY="${KEZ_PACKAGE_KEY}"
  KEZ_TOOL_IDENT_TEXT="${KEZ_TOOL_IDENT_TEXT}"
  KEZ_CUSTOMER_IDENT_TEXT="${KEZ_CUSTOMER_IDENT_TEXT}")

# Signed firmware bundles: the public keys (PEM files) the programs trust,
# compiled in; empty by default. Linux programs also read the *.pem files of
# KEZ_TRUST_DIR when it and every directory above it belong to root and no
# one else may write them; Windows programs trust the compiled-in keys only.
set(KEZ_TRUSTED_KEYS "" CACHE STRING "PEM public keys (P-256) that signed bundles may be signed with (a ;-list)")
set(KEZ_TRUST_DIR "/etc/kez-iaptool/keys" CACHE STRING
    "Directory of further trusted *.pem public keys (Linux; must be root-owned and not group/other-writable)")
if(KEZ_TRUST_DIR AND NOT IS_ABSOLUTE "${KEZ_TRUST_DIR}")
  message(FATAL_ERROR "KEZ_TRUST_DIR must be an absolute path")
endif()
