# KEZ_IAPTool.exe: the native Win32 window over the dialog core. Its bitmaps
# and icon are the files the artwork generator draws; the generator needs Qt,
# so a Windows cross build takes them from a host build (target
# kez_art_files, folder <host build>/res/art/art). Included from
# app/CMakeLists.txt.
set(KEZ_HOST_ART_DIR "" CACHE PATH
    "Folder with the window's artwork from a host build (133.bmp ... 136.ico)")
set(_art 133.bmp 142.bmp 144.bmp 145.bmp 146.bmp 156.bmp 136.ico)
foreach(_name IN LISTS _art)
  if(NOT KEZ_HOST_ART_DIR OR NOT EXISTS "${KEZ_HOST_ART_DIR}/${_name}")
    message(FATAL_ERROR "The Windows window needs its artwork from a host build: "
                        "-DKEZ_HOST_ART_DIR=<host build>/res/art/art with ${_name} "
                        "(scripts/build-windows.sh passes it), or -DKEZ_BUILD_APP=OFF")
  endif()
endforeach()
set(_kez_win32 ${CMAKE_CURRENT_LIST_DIR})
set(_kez_win32_bin ${CMAKE_CURRENT_BINARY_DIR}/win32)

enable_language(RC)

# The resource script finds the artwork through ART_DIR; a generated header
# keeps the path out of the compiler's command line and its quoting.
set(_art_files)
foreach(_name IN LISTS _art)
  list(APPEND _art_files "${KEZ_HOST_ART_DIR}/${_name}")
endforeach()
file(WRITE ${_kez_win32_bin}/art_dir.h "#define ART_DIR \"${KEZ_HOST_ART_DIR}\"\n")
set_source_files_properties(${_kez_win32}/kez_iaptool.rc PROPERTIES
  OBJECT_DEPENDS "${_art_files};${_kez_win32}/kez_iaptool.manifest;${_kez_win32}/resource.h;\
${CMAKE_CURRENT_SOURCE_DIR}/window_template.h")

add_executable(KEZ_IAPTool WIN32
  ${_kez_win32}/main.cpp
  ${_kez_win32}/kez_iaptool_dlg.cpp ${_kez_win32}/kez_iaptool_dlg.h
  ${_kez_win32}/resource.h ${_kez_win32}/resource_numbers.cpp
  ${_kez_win32}/kez_iaptool.rc)
target_include_directories(KEZ_IAPTool PRIVATE ${_kez_win32} ${_kez_win32_bin})
target_compile_definitions(KEZ_IAPTool PRIVATE UNICODE _UNICODE)
target_link_options(KEZ_IAPTool PRIVATE -municode)
# No comctl32 at load time: it is not a known DLL, so main.cpp loads it once
# the manifest's side-by-side dependency and the System32-only search apply.
# kez_resources directly: its objects (the package's BIN resources among them)
# go into the program only from a direct link; through kez_dialog_core's
# archive nothing refers to the resource object, and the linker leaves it out.
target_link_libraries(KEZ_IAPTool PRIVATE kez_dialog_core kez_resources mcuprogramiap)
# Arrivals and removals: the HID class's, or the virtual bus's with
# IAP_VHID_DIR set (iap::CreateDeviceNoticeSource).
target_link_libraries(KEZ_IAPTool PRIVATE iap_notices)
# Where the release zip and the Wine test look for it.
set_target_properties(KEZ_IAPTool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
# Windows finds a program's DLLs beside it: the library goes next to the
# window in the build tree too, so the window runs from there.
add_custom_command(TARGET KEZ_IAPTool POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:mcuprogramiap> $<TARGET_FILE_DIR:KEZ_IAPTool>
  VERBATIM)
