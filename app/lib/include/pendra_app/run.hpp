#pragma once
// The whole life of the program `pendra`: the command line, one instance
// per user, the log, the service, the door and the main loop, until an exit
// request or SIGINT/SIGTERM; returns the exit code.
//
//   pendra [--headless] [--data-dir DIR] [--allow-fetch-from HOST:PORT]... [pendra://LINK]
//   pendra --help | --version
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY) it runs as with
// --headless; headless, the reader is told to open the boot address in a browser.

namespace pendra_app {

int run(int argc, char** argv);

}  // namespace pendra_app
