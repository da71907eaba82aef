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
// Closed to everyone but our page: a 256-bit token per run opens it once
// (/boot?t=TOKEN sets an HttpOnly SameSite=Strict cookie), and every call
// needs that cookie, Host exactly 127.0.0.1:PORT and, for /ipc, our Origin
// and "X-Pendra-Ipc: 1".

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

class Door {
 public:
  virtual ~Door() = default;
  // Opens the door on `app.main_loop`. `table` and `app` outlive it. `ui`
  // serves /pendra/... (the installed UI package); without one that root
  // answers 404.
  static koru_common::Result<std::unique_ptr<Door>, std::string> open(App& app, const CommandTable& table,
                                                                      std::shared_ptr<UiAssetSource> ui = nullptr);

  virtual std::uint16_t port() const = 0;
  // "http://127.0.0.1:PORT/boot?t=TOKEN"
  virtual std::string boot_url() const = 0;
  // Where the page's events go ("pendra-deeplink", "tarvo-event"), in order.
  virtual std::shared_ptr<pendra_service::UiEventSink> events() = 0;
  // Stops listening and ends every open exchange.
  virtual void close() = 0;
};

}  // namespace pendra_app
