#pragma once
// What the state files share: a record read from a file's text, and the
// write of a file's whole text.

#include <filesystem>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <tarvo_profile/json_record.hpp>

#include "pendra_service/state_file.hpp"

namespace pendra_service::detail {

// The record of the file at `path`; the reader's message as Damaged.
template <class T>
koru_common::Result<T, StateFileError> read_record_file(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) return koru_common::fail(std::move(text.error()));
  auto record = tarvo_profile::json_record::read_text<T>(*text);
  if (!record)
    return koru_common::fail(
        StateFileError{StateFileError::Kind::Damaged, std::move(record.error().message)});
  return std::move(*record);
}

// The text through write_file_atomic; "写入 {path} 失败：{reason}".
koru_common::Result<void, std::string> save_state_file(const std::filesystem::path& path,
                                                       std::string_view text);

}  // namespace pendra_service::detail
