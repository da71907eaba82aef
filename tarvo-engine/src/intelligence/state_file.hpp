#pragma once
// How an intelligence store given a file writes it: the document goes to
// the sibling whose extension is replaced by "json.tmp", which a rename then
// moves over the file. Errors end the save silently; the file stays as it
// was.

#include <filesystem>
#include <string_view>

namespace tarvo_engine::intelligence {

// "x.json" -> "x.json.tmp", "x" and ".x" -> "x.json.tmp" and ".x.json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& file);
// Writes `text` to `file` through its temporary sibling; false when any
// step failed (the caller says nothing about it).
bool write_state_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tarvo_engine::intelligence
