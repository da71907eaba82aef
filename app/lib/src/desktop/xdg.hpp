#pragma once
// What the per-user desktop files share: the user's XDG folders, the running
// program's path, the Exec argument that starts it and the reading of a key
// in an INI-style file (desktop entries, mimeapps.list).
//
//   auto exec = xdg::exec_argument("/opt/Pen dra/pendra");   // "\"/opt/Pen dra/pendra\""
//   auto value = xdg::group_value(text, "Desktop Entry", "Exec");

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

namespace pendra_app::xdg {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none
// without either.
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none
// without either.
std::optional<std::filesystem::path> config_home();

// The running executable's full path, or the system's text for why it is
// unknown.
koru_common::Result<std::filesystem::path, std::string> program_path();

// `path` as one argument of an Exec value, "%" written "%%". A path with a
// character the format reserves (a blank, a quote, "$", ";" ...) goes in
// double quotes, with " ` $ \ behind a backslash and each backslash then
// doubled for the string value; a plain one stays bare, as the simpler
// readers of entries (xdg-utils) split on blanks. None for a path with a
// control character, which no entry line can carry.
std::optional<std::string> exec_argument(std::string_view path);

// The value of `key` in the first group `[group]` of an INI-style text,
// trimmed; blanks around "=" are allowed, comments and other groups are
// skipped, the first occurrence counts. None when the key is not there.
std::optional<std::string> group_value(std::string_view text, std::string_view group, std::string_view key);

}  // namespace pendra_app::xdg
