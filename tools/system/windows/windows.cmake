# kez-iaptool's parts for Windows: the console, and the process seam of
# several devices at once (one child process per device, in a job object). Included from tools/CMakeLists.txt.
target_sources(kez_tool PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_name.cpp)
# The user's language, for the words of both programs (kez-pack's too).
target_sources(kez_tool_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/language.cpp)
