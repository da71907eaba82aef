// The traffic configuration file from hostile bytes: loading gives a record
// or a message of kind InvalidConfig, never a crash; a record that loads is
// saved and loads back the same.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <koru_fuzz/scratch_folder.hpp>

#include "tarvo_runtime/traffic_config.hpp"

namespace {

const std::filesystem::path& folder() { return koru_fuzz::scratch_folder(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvo_runtime::TrafficConfig;
  const auto file = folder() / "traffic_config.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = TrafficConfig::load_from(file);
  if (!loaded) {
    if (loaded.error().kind != tarvo_runtime::TrafficError::Kind::InvalidConfig || loaded.error().message.empty())
      std::abort();
    return 0;
  }
  if (!loaded->save_to(file)) std::abort();
  auto again = TrafficConfig::load_from(file);
  if (!again || *again != *loaded) std::abort();
  return 0;
}
