#pragma once
// The running instance's channel for a second start on the same data
// folder: a Unix stream socket "pendra-instance.sock" in the data folder
// (the folder is the owner's alone, the socket 0600), and each end checks
// that the other runs as the same user. A second start asks for a boot
// address and prints it: the page opens in a browser of the user's own
// (another browser, a private window, a cleared cookie) without a restart.
//
//   auto channel = InstanceChannel::open(main_loop, instance_socket_path(data_dir),
//                                        [&] { return door->handed_boot_url(); });
//   ...                                                    // in the second start:
//   auto url = ask_boot_address(instance_socket_path(data_dir));   // "http://127.0.0.1:PORT/boot?t=..."
//
// One request a connection, one line each way: "boot\n" is answered with
// "boot URL\n", anything else with "error unknown request\n".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include <koru_common/result.hpp>

namespace pendra_app {

inline constexpr std::string_view kInstanceSocketName = "pendra-instance.sock";

std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir);

struct InstanceChannelLimits {
  // A request line within this of the connection.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(5)};
};

class InstanceChannel {
 public:
  // Listens at `socket` on `loop`, replacing a socket file a run before
  // left (only the holder of the single-instance lock opens it).
  // `boot_url` runs on `loop` for each request. Errors: the system's text.
  static koru_common::Result<std::unique_ptr<InstanceChannel>, std::string> open(
      asio::any_io_executor loop, std::filesystem::path socket, std::function<std::string()> boot_url,
      InstanceChannelLimits limits = {});
  virtual ~InstanceChannel() = default;
  // Stops listening and removes the socket file.
  virtual void close() = 0;
};

// The running instance's answer to "boot": a fresh boot address. Blocks
// for at most about `limit` (each of the connect, the request and the
// answer). Errors: why there is none (no instance listening, another
// user's, no answer in time).
koru_common::Result<std::string, std::string> ask_boot_address(
    const std::filesystem::path& socket, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace pendra_app
