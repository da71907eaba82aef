#include <koru_config/selector_store.hpp>

#include <exception>

#include <nlohmann/json.hpp>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include "settings/private_file.hpp"

namespace koru_config {

namespace log = koru_common::log;

namespace {

constexpr std::string_view kTarget = "koru_config::selector_store";

void warn(std::string_view message) { log::warn(kTarget, message, {{"message", std::string(message)}}); }

class StoreHandle final : public koru_common::SelectionHandle {
 public:
  StoreHandle(std::shared_ptr<SelectorStore> store, bool store_selected)
      : store_(std::move(store)), store_selected_(store_selected) {}

  std::optional<std::string> selected(std::string_view group) const override { return store_->get(group); }
  void save(std::string_view group, std::string_view member) override {
    store_->save(group, member, store_selected_);
  }

 private:
  std::shared_ptr<SelectorStore> store_;
  bool store_selected_;
};

}  // namespace

SelectorStore::SelectorStore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

void SelectorStore::load() {
  if (!path_) return;
  auto text = koru_common::fs::read_regular_file(*path_);
  if (!text) {
    std::lock_guard lock(mu_);
    selections_.clear();
    // No file yet (nothing saved so far) is an empty store, not a failure.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*path_, ec);
    if (status.type() == std::filesystem::file_type::not_found) return;
    log::warn(kTarget, "selector store: read failed, starting empty",
              {{"message", "selector store: read failed, starting empty"},
               {"path", path_->string()},
               {"error", text.error()}});
    return;
  }
  Selections loaded;
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  bool valid = json.is_object();
  if (valid) {
    for (const auto& [group, member] : json.items()) {
      if (!member.is_string()) {
        valid = false;
        break;
      }
      loaded.emplace(group, member.get<std::string>());
    }
  }
  std::lock_guard lock(mu_);
  if (!valid) {
    selections_.clear();
    warn("selector store: malformed JSON, starting empty");
    return;
  }
  selections_ = std::move(loaded);
}

koru_common::SelectionHandlePtr SelectorStore::handle(std::shared_ptr<SelectorStore> store,
                                                      bool store_selected) {
  return std::make_shared<StoreHandle>(std::move(store), store_selected);
}

void SelectorStore::set_persist(bool persist) {
  std::lock_guard lock(mu_);
  persist_ = persist;
}

bool SelectorStore::persist() const {
  std::lock_guard lock(mu_);
  return persist_;
}

std::optional<std::string> SelectorStore::get(std::string_view group) const {
  std::lock_guard lock(mu_);
  auto it = selections_.find(group);
  if (it == selections_.end()) return std::nullopt;
  return it->second;
}

SelectorStore::Selections SelectorStore::snapshot() const {
  std::lock_guard lock(mu_);
  return selections_;
}

void SelectorStore::save(std::string_view group, std::string_view member, bool to_disk) {
  std::lock_guard write_lock(write_mu_);
  std::string contents;
  {
    std::lock_guard lock(mu_);
    selections_.insert_or_assign(std::string(group), std::string(member));
    if (!to_disk || !persist_ || !path_) return;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, chosen] : selections_) json[name] = chosen;
    contents = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  try {
    auto written = private_file::write_blocking(*path_, contents);
    if (!written) {
      const std::string error = written.error().message();
      log::warn(kTarget, "selector store: saving the selections failed",
                {{"message", "selector store: saving the selections failed"}, {"error", error}});
    }
  } catch (const std::exception& e) {
    log::warn(
        kTarget, "selector store: saving the selections failed",
        {{"message", "selector store: saving the selections failed"}, {"error", std::string(e.what())}});
  }
}

}  // namespace koru_config
