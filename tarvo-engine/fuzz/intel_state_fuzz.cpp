// Hostile documents through the readers of the intelligence's state files
// (memory, learning, scheduler, assistant): every input gives a record or a
// message, and a record that reads is written and read back to the same
// value (a float beyond the 32-bit range is written as null and may not).
#include <cstdlib>
#include <string_view>

#include "tarvo_engine/intelligence/memory/assistant_store.hpp"
#include "tarvo_engine/intelligence/memory/learning.hpp"
#include "tarvo_engine/intelligence/memory/memory_state.hpp"
#include "tarvo_engine/intelligence/memory/scheduler.hpp"

namespace {

namespace jr = tarvo_profile::json_record;
namespace intel = tarvo_engine::intelligence;

template <class T>
void check(std::string_view text) {
  auto read = intel::state_file::parse<T>(text);
  if (!read) {
    if (read.error().message.empty()) std::abort();
    return;
  }
  auto written = jr::write(*read);
  if (!written) std::abort();  // read text is UTF-8
  auto back = intel::state_file::parse<T>(*written);
  const bool lossy = written->find("null") != std::string::npos;
  if ((!back || !(*back == *read)) && !lossy) std::abort();
  if (back && !lossy) {
    auto again = jr::write(*back);
    if (!again || *again != *written) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<intel::MemoryFile>(text);
  check<intel::LearningFile>(text);
  check<intel::SchedulerStateFile>(text);
  check<intel::AssistantState>(text);
  return 0;
}
