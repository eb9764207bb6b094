# kez-iaptool's parts for Windows: the console, and the refusal of several
# devices at once. Included from tools/CMakeLists.txt.
target_sources(kez_iaptool_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/language.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upgrade_many.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_file.cpp)
