// File reading and all-or-nothing file writing for the subcommands. "-"
// stands for standard input or standard output. Errors name the file and
// carry the system's reason ("Permission denied", "Is a directory", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kez::cli {

// True for the name "-", standard input or output.
bool IsStandardStream(const std::filesystem::path& path);

// File names as the command line hands them over are UTF-8 on every system;
// a path made from a std::string directly would take them through Windows'
// ANSI code page instead. The functions below that take a std::string take
// such a name.
std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string PathToUtf8(const std::filesystem::path& path);

// The system's words for errno `error`; out of file descriptors (EMFILE,
// ENFILE), with the limit to raise.
std::string ErrnoText(int error);

// How a file or stream is named in messages ("standard input" for "-").
std::string DisplayName(const std::filesystem::path& path, bool output);
std::string DisplayName(const std::string& utf8Name, bool output);

// The whole file (or standard input for "-"), or nothing (with `error` set)
// when it cannot be read, is not a regular file, or is longer than maxSize
// bytes. Never blocks on a FIFO or a device named as the file.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path,
                                                       std::uintmax_t maxSize, std::string& error);
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& utf8Name,
                                                       std::uintmax_t maxSize, std::string& error);

// Writes to a temporary file beside `path`, then renames it over `path`, so a
// failed write never leaves a partial output. "-" writes to standard output;
// an existing destination that is not a regular file (a FIFO, a device, a
// folder) is refused without being opened, so nothing can block. A replaced
// file keeps its permissions. A symbolic link is never written through: the
// new file replaces the link, and a link to anything but a regular file is
// refused. False (with `error` set) on failure.
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                         std::string& error);
bool WriteFileAtomically(const std::string& utf8Name, std::span<const std::uint8_t> bytes,
                         std::string& error);

// Writes a new file, refusing a name that already exists (nothing is ever
// overwritten) and never through a link; `mode` is its permissions from the
// start (0600 for a private key: it is never readable by others, not even
// for a moment). False (with `error` set, nothing left behind) on failure.
bool WriteNewFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                  unsigned mode, std::string& error);

}  // namespace kez::cli
