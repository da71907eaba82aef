#include "pendra_service/conn_history.hpp"

#include <tarvo_profile/json_record.hpp>

#include "record_file.hpp"

namespace tarvo_profile::json_record {

template <>
struct Record<pendra_service::ConnStat> {
  using C = pendra_service::ConnStat;
  static constexpr std::string_view expecting = "struct ConnStat";
  static constexpr bool unique_keys = true;
  static constexpr auto fields = std::make_tuple(
      required("host", &C::host), required("ip", &C::ip), required("rule", &C::rule),
      required("chain", &C::chain), required("ups", &C::ups), required("downs", &C::downs),
      required("count", &C::count), required("last_start", &C::last_start), required("active", &C::active));
};

}  // namespace tarvo_profile::json_record

namespace pendra_service {

namespace jr = tarvo_profile::json_record;
using koru_common::fail;

koru_common::Result<std::string, std::string> write_conn_history(const std::vector<ConnStat>& history) {
  auto text = jr::write(history, jr::Layout::Compact);
  if (!text) return fail(std::move(text.error().message));
  return std::move(*text);
}

koru_common::Result<std::vector<ConnStat>, StateFileError> read_conn_history(
    const std::filesystem::path& data_dir) {
  return detail::read_record_file<std::vector<ConnStat>>(data_dir / kConnHistoryFileName);
}

koru_common::Result<void, std::string> save_conn_history(const std::filesystem::path& data_dir,
                                                         const std::vector<ConnStat>& history) {
  auto text = write_conn_history(history);
  if (!text) return fail(std::move(text.error()));
  return detail::save_state_file(data_dir / kConnHistoryFileName, *text);
}

}  // namespace pendra_service
