#pragma once
// Older spelling of the include; the helpers are public now.
#include "koru_common/unicode_text.hpp"
