#pragma once
// The page's door: a loopback HTTP/1.1 server on 127.0.0.1 (ephemeral port)
// on the main loop. It serves the built-in page and the UI package as two
// path roots of one origin, takes the page's commands on POST /ipc through
// the command table and pushes events on GET /events.
//
//   auto door = Door::open(app, table);       // on app.main_loop
//   std::cout << "boot " << (*door)->boot_url() << "\n";
//   app.events = (*door)->events();
//
// Closed to everyone but our page: a 256-bit token opens it once
// (/boot?t=TOKEN sets an HttpOnly SameSite=Strict cookie and spends the
// token), and every call needs that cookie, Host exactly 127.0.0.1:PORT and,
// for /ipc, our Origin and "X-Pendra-Ipc: 1". No answer may be framed by
// another page.
//
// Open to no one for long: a request's head must come within a deadline, a
// body nested deeper than kMaxBodyDepth is refused before anything copies
// it, and past a number of open connections the one that has waited longest
// for a request is closed to make room. Batches share a number of calls in
// flight, and a batch whose client has gone starts no further call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <koru_common/result.hpp>

#include "pendra_app/ui_assets.hpp"

namespace pendra_service {
class UiEventSink;
}

namespace pendra_app {

struct App;
class CommandTable;

// Levels of arrays and objects an /ipc body may nest (the whole body counts
// as one).
inline constexpr int kMaxBodyDepth = 128;

struct DoorLimits {
  // A request's head within this of the connection's start or of the end of
  // the answer before it (an idle keep-alive connection is closed then).
  std::chrono::milliseconds head_deadline{std::chrono::seconds(10)};
  // Its body within this of its head.
  std::chrono::milliseconds body_deadline{std::chrono::seconds(30)};
  // Open connections at most; a new one past it closes the one waiting
  // longest for its request head, or itself when none waits.
  std::size_t max_connections = 128;
  // Calls of batches running at once, over every batch; the other calls of
  // the batches wait for room, each batch in turn.
  std::size_t max_batch_calls = 64;
};

inline constexpr std::size_t kHandedBootTokens = 4;

class Door {
 public:
  virtual ~Door() = default;
  // Opens the door on `app.main_loop`. `table` and `app` outlive it. `ui`
  // serves /pendra/... (the installed UI package); without one that root
  // answers 404.
  static koru_common::Result<std::unique_ptr<Door>, std::string> open(App& app, const CommandTable& table,
                                                                      std::shared_ptr<UiAssetSource> ui = nullptr,
                                                                      DoorLimits limits = {});

  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:PORT/boot?t=TOKEN", made at open; good for one boot.
  virtual std::string boot_url() const = 0;
  // A boot address with a token of its own (the window's, at each start of
  // its browser), good for one boot; the one this gave before stops opening
  // the door. Main loop only.
  virtual std::string fresh_boot_url() = 0;
  // A boot address for a browser of the user's own (asked for by a second
  // start, or the tray's open action without a window), good for one boot.
  // The last kHandedBootTokens handed out stay good until they are used;
  // an older one stops opening the door. Main loop only.
  virtual std::string handed_boot_url() = 0;
  // Where the page's events go ("pendra-deeplink", "tarvo-event"), in order.
  virtual std::shared_ptr<pendra_service::UiEventSink> events() = 0;
  // Stops listening and ends every open exchange.
  virtual void close() = 0;
};

}  // namespace pendra_app
