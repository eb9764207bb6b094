// kez-udev-rules DESCRIPTION.json OUTPUT: writes the udev rules for the
// identifier pairs of a package description (res/package/res_151.json).
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

#include "package_description.h"
#include "udev_rules.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " DESCRIPTION.json OUTPUT\n";
    return 2;
  }
  try {
    // Reading and building come before the output is opened, so a description that fails to load
    // leaves an existing output file untouched.
    const kez::PackageDescription description = kez::ReadDescriptionFile(argv[1]);
    const auto& s = description.settings;
    const std::string rules =
        kez::MakeUdevRules(s.PrimaryVid, s.PrimaryPid, s.SecondaryVid, s.SecondaryPid);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << rules;
    // Closing flushes the buffered text, so the one check below covers a failed open, write or
    // flush.
    out.close();
    if (!out) {
      std::cerr << argv[2] << ": cannot be written\n";
      // Removes what a failed write left, so that no truncated rules stay under the output name.
      std::remove(argv[2]);
      return 1;
    }
  } catch (const kez::DescriptionError& e) {
    std::cerr << argv[1] << ": " << (e.field().empty() ? "" : e.field() + ": ") << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
