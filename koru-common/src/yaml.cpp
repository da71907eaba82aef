#include <koru_common/yaml.hpp>

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

namespace koru_common::yaml {

bool fits_default_stack(std::string_view text) noexcept {
  std::size_t depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t spaces = 0;
    while (pos + spaces < text.size() && text[pos + spaces] == ' ') ++spaces;
    if (spaces > kMaxIndent) return false;
    std::size_t nl = text.find('\n', pos + spaces);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

std::string nesting_message() {
  return fmt::format("YAML document exceeds {} levels of nesting", kMaxNesting);
}

namespace {

struct ThreadJob {
  const std::function<void()>* body;
  std::exception_ptr fault;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "yaml-parse");
  try {
    (*job->body)();
  } catch (...) {
    job->fault = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Result<void, std::string> run_on_parse_thread(const std::function<void()>& body) {
  ThreadJob job{&body, nullptr};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(fmt::format("cannot spawn YAML parse thread: {}", std::strerror(rc)));
  }
  int rc = pthread_attr_setstacksize(&attr, kParseStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("cannot spawn YAML parse thread: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.fault) std::rethrow_exception(job.fault);
  return {};
}

}  // namespace koru_common::yaml
