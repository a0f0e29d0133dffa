#pragma once
// Whole-file reads: the small files of the program (lock, config) and the
// workspace files that the file operations read whole.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace moxel::fs {

// The file's bytes, or the operating system's error (ENOENT when missing,
// EISDIR for a directory).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// An Error-ready text for an error code: the OS message and its code, as
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);

}  // namespace moxel::fs
