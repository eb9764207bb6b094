// `pack`: a JSON description and its image -> a scrambled package resource.
// Shared by kez-iaptool and the build's own kez-pack.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace kez::cli {

struct PackOptions {
  std::string description;
  std::string output;
  std::string image;  // overrides the description's "image" when set
  bool skipHexCheck = false;
};

void AddPackOptions(CLI::App& command, PackOptions& options);
// 0 on success; 4 (input refused) after printing the reason to stderr (no
// output file then).
int RunPack(const PackOptions& options);

}  // namespace kez::cli
