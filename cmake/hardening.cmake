# The toolchain's exploit mitigations, for every build type: people run
# `cmake --install` builds as well as the Debian packages. Each flag is asked
# of the compiler first, so a toolchain without one still builds.
#
#   stack protector (strong)          every toolchain that has it
#   _FORTIFY_SOURCE=2                 optimised builds only (its checks need the
#                                     optimiser); not with sanitizers, whose
#                                     interceptors do not see the checked calls
#   stack clash, CET (-fcf-protection) ELF targets
#   full RELRO, BIND_NOW              ELF targets
#   ASLR (high entropy), DEP          PE targets (mingw-w64's linker)
#
# Windows already probes every stack page of a large frame, and CET needs a
# PE flag mingw-w64's linker cannot set, so those two are left to ELF builds.
# tests/hardening/ checks the Linux programs and libraries.
option(KEZ_HARDENING "Build with the toolchain's exploit mitigations" ON)

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# Adds `flag` to every C and C++ compile when both compilers accept it.
function(kez_hardening_compile_flag flag)
  string(MAKE_C_IDENTIFIER "KEZ_HAVE${flag}" _var)
  check_c_compiler_flag("${flag}" ${_var}_C)
  check_cxx_compiler_flag("${flag}" ${_var}_CXX)
  if(${_var}_C AND ${_var}_CXX)
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${flag}>)
    set_property(GLOBAL APPEND PROPERTY KEZ_HARDENING_FLAGS "${flag}")
  endif()
endfunction()

# Adds `flag` to every link of a program or shared library when the linker takes it.
function(kez_hardening_link_flag flag)
  string(MAKE_C_IDENTIFIER "KEZ_HAVE_LINK${flag}" _var)
  check_linker_flag(CXX "${flag}" ${_var})
  if(${_var})
    add_link_options("${flag}")
    set_property(GLOBAL APPEND PROPERTY KEZ_HARDENING_FLAGS "${flag}")
  endif()
endfunction()

if(KEZ_HARDENING)
  # Not on Windows: mingw-w64's guard lives in libssp, whose set-up takes its
  # seed from advapi32's legacy crypto, and that pulls in DLLs through the
  # search path, the program's own folder first.
  if(NOT KEZ_SYSTEM STREQUAL "windows")
    kez_hardening_compile_flag(-fstack-protector-strong)
  endif()
  if(NOT KEZ_SANITIZE AND NOT KEZ_BUILD_FUZZ AND NOT KEZ_SYSTEM STREQUAL "windows")
    # A compiler that defines it itself would otherwise warn of a redefinition.
    add_compile_options(
      "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    set_property(GLOBAL APPEND PROPERTY KEZ_HARDENING_FLAGS "-D_FORTIFY_SOURCE=2 (optimised)")
  endif()
  if(KEZ_SYSTEM STREQUAL "windows")
    # mingw-w64's guard and checked functions live in libssp, which the
    # compiler driver links only when it sees the flag at link time too.
    get_property(_kez_hardening GLOBAL PROPERTY KEZ_HARDENING_FLAGS)
    if(_kez_hardening MATCHES "-fstack-protector-strong")
      add_link_options(-fstack-protector-strong)
    endif()
    kez_hardening_link_flag(-Wl,--dynamicbase)
    kez_hardening_link_flag(-Wl,--nxcompat)
    kez_hardening_link_flag(-Wl,--high-entropy-va)
  else()
    kez_hardening_compile_flag(-fstack-clash-protection)
    kez_hardening_compile_flag(-fcf-protection)
    kez_hardening_link_flag(-Wl,-z,relro)
    kez_hardening_link_flag(-Wl,-z,now)
    # Programs are position independent, so ASLR moves them too.
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
  endif()
  get_property(_kez_hardening GLOBAL PROPERTY KEZ_HARDENING_FLAGS)
  message(STATUS "Hardening: ${_kez_hardening}")
endif()
