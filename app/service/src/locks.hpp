#pragma once
// The old private path of the service's locks (pendra_service/locks.hpp),
// kept while the connection controller still includes it.
#include "pendra_service/locks.hpp"
