// File reading and all-or-nothing file writing for the subcommands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kez::cli {

// The whole file, or nothing (with `error` set) when it cannot be read or is
// longer than maxSize bytes.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                       std::uintmax_t maxSize, std::string& error);

// Writes to a temporary file beside `path`, then renames it over `path`, so a
// failed write never leaves a partial output. False (with `error` set) on failure.
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error);

}  // namespace kez::cli
