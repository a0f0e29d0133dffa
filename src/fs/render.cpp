/*
 * Each string helper here returns a copy of its input as given, write_entry leaves its buffer
 * untouched, and the read, glob and grep renderers return an empty string whatever outcome they
 * receive.
 */
#include "fs/render.h"

#include "files/glob.h"
#include "files/grep.h"
#include "files/read.h"

namespace moxel::fs::render {

std::string xml_escape_attr(std::string_view s) { return std::string(s); }
std::string xml_escape_text(std::string_view s) { return std::string(s); }
std::string elide_middle(std::string_view s) { return std::string(s); }
void write_entry(std::string&, const Entry&) {}
std::string render_read(const files::ReadOutcome&) { return {}; }
std::string render_glob(const files::GlobOutcome&) { return {}; }
std::string render_grep(const files::GrepOutcome&) { return {}; }

}  // namespace moxel::fs::render
