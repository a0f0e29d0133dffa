#pragma once
// Small blocking file helpers shared by the file operations and the
// snapshot store. Failures are the errno value.

#include <expected>
#include <filesystem>
#include <cstdint>
#include <string>

namespace moxel::files::io {

// The whole file's bytes.
std::expected<std::string, int> read_all(const std::filesystem::path& file);

// Calls `on_line(line)` for each line of an open descriptor, read through a
// buffer of `buffer_size` bytes: the line feed, or carriage return and line
// feed, removed (a lone carriage return stays); a last line without a line
// feed still counts. Stops early
// when `on_line` returns false. Returns 0, or the errno of a failed read.
//
// A line that grows beyond `max_line` bytes before its end is found is
// handed over as it stands, with `cut` set, and reading stops there: a
// caller with a size limit need not hold a huge line in memory.
template <class F>
int for_each_line(int fd, std::size_t buffer_size, F&& on_line, std::size_t max_line = SIZE_MAX);

}  // namespace moxel::files::io

#include "files/io_impl.h"
