#pragma once
// The whole life of the program `pendra`: the command line, one instance
// per user, the log, the service, the door and the main loop, until an exit
// request or SIGINT/SIGTERM; returns the exit code.
//
//   pendra [--headless] [--data-dir DIR] [--allow-fetch-from HOST:PORT]... [pendra://LINK]

namespace pendra_app {

int run(int argc, char** argv);

}  // namespace pendra_app
