# The Qt window: a thin front end over the dialog core. Included from
# app/CMakeLists.txt.
kez_require_package(Qt6 DEBIAN qt6-base-dev 6.4 COMPONENTS Core Gui Widgets)

set(_kez_qt ${CMAKE_CURRENT_LIST_DIR})
add_library(kez_app STATIC
  ${_kez_qt}/ec_static.cpp ${_kez_qt}/ec_static.h
  ${_kez_qt}/kez_iaptool_app.cpp ${_kez_qt}/kez_iaptool_app.h
  ${_kez_qt}/kez_iaptool_dlg.cpp ${_kez_qt}/kez_iaptool_dlg.h
  ${_kez_qt}/message_presenter.cpp ${_kez_qt}/message_presenter.h
  ${_kez_qt}/picture_button.cpp ${_kez_qt}/picture_button.h
  ${_kez_qt}/window_skin.cpp ${_kez_qt}/window_skin.h)
set_target_properties(kez_app PROPERTIES AUTOMOC ON)
target_include_directories(kez_app PUBLIC ${_kez_qt})
target_compile_definitions(kez_app PRIVATE KEZ_TOOL_VERSION="${KEZ_TOOL_VERSION}"
                           QT_NO_KEYWORDS)
target_link_libraries(kez_app
  PUBLIC kez_dialog_core kez_upgrade kez_resources iap_notices kez_art
         Qt6::Core Qt6::Gui Qt6::Widgets)

add_executable(KEZ_IAPTool ${_kez_qt}/main.cpp)
target_link_libraries(KEZ_IAPTool PRIVATE kez_app)
target_compile_definitions(KEZ_IAPTool PRIVATE KEZ_TOOL_VERSION="${KEZ_TOOL_VERSION}")
kez_install_program(KEZ_IAPTool ${KEZ_COMPONENT_TOOL} LINKS_DEVICE_LIBRARY)
# Where it always was: scripts and packaging look for build/app/KEZ_IAPTool.
set_target_properties(KEZ_IAPTool PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
