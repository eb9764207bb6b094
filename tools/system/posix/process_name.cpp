/*
 * Looks up a process's name by pid in /proc.
 */
#include <fstream>
#include <string>

#include "other_openers.h"

namespace kez::cli {

std::string ProcessName(std::int64_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // A process that has already ended yields an empty name.
  if (!comm || !std::getline(comm, name)) return {};
  return name;
}

}  // namespace kez::cli
