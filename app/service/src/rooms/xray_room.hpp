#pragma once
// The old private path of the Xray room (pendra_service/rooms/xray.hpp),
// kept while the connection controller still includes it.
#include "pendra_service/rooms/xray.hpp"
