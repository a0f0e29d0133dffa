#pragma once
// UTF-8 helpers: validation, lossy decoding and counting characters, and
// trimming by the Unicode White_Space property.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::utf8 {

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when the bytes
// there do not start one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i);
bool is_valid(std::string_view s);
// Replaces each maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view s);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view s);
// Byte offset just past the first `n` characters (or the size when shorter).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);
// Decodes the scalar value starting at s[i] (valid UTF-8 assumed), advancing
// i; a sequence cut off by the end of s gives U+FFFD and ends at s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_code_point(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);
// Trimming of characters with the White_Space property.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when the text holds at least one character that is not white space.
bool has_non_white_space(std::string_view s);
// The words of a text: the runs of characters between white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// The first `max` characters, then "…" when the text was longer.
std::string cut_chars(std::string_view s, std::size_t max);

}  // namespace moxel::utf8
