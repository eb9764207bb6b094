// Files the simulator writes for its user (attributes, flash dumps, the frame
// log). The bus directory and the dump folder may be shared or world-writable
// (/tmp): a name someone else planted, a link above all, must never take a
// write meant for the simulator's own file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace devsim {

// Writes `bytes` to a new temporary beside `path` (created exclusively, mode
// 0600, by mkstemp), then renames it over `path`: readers see the old file or
// the whole new one, and a link at `path` is replaced, never followed.
// Throws std::system_error.
void ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// `path` opened for appending (created with mode 0600 when missing) without
// following a link, kept only when the descriptor is a regular file owned by
// this user. Throws std::system_error naming the reason.
std::unique_ptr<std::FILE, FileCloser> OpenForAppending(const std::filesystem::path& path);

}  // namespace devsim
