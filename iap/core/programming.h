// Programming and verification of a firmware image in 48-byte blocks, and
// the progress they report.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace iap {

inline constexpr std::uint32_t kScratchSize = 0x200000;
inline constexpr std::uint32_t kProgramBlockSize = 48;
inline constexpr std::uint16_t kDefaultStartAddress = 0x1000;

enum class BlockCommand { Program, Verify };

// format 1: flat binary; anything else: Intel HEX text converted by the
// library's own converter. address 0 means kDefaultStartAddress.
int SendImage(Library& lib, BlockCommand command, const std::uint8_t* image, std::uint32_t length,
              std::uint8_t format, std::uint16_t address);

}  // namespace iap
