// The JSON description of a package's settings header, as the packer reads it.
// The schema is documented in res/package/README.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "package_state.h"

namespace kez {

struct PackageDescription {
  std::uint8_t language = 0;
  std::uint8_t targets = 0;
  std::uint8_t imageFormat = 0;
  std::uint16_t startAddress = 0;
  PackageSettings settings;  // ChipType, the identifiers, the rewrites, Descriptor
  std::string image;         // image file as written, relative to the description's folder
};

// A description that cannot be packed. field() names the offending key as a
// dotted path ("primary.vid", "descriptor[3]"), or is empty for the document.
class DescriptionError : public std::runtime_error {
 public:
  DescriptionError(std::string field, const std::string& problem);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Throws DescriptionError.
PackageDescription ParseDescription(std::string_view jsonText);
PackageDescription ReadDescriptionFile(const std::filesystem::path& path);

// The image file named by `description`, relative to the description's folder.
std::filesystem::path ImagePathOf(const PackageDescription& description,
                                  const std::filesystem::path& descriptionFile);

}  // namespace kez
