// The driver of the fuzz targets in builds without libFuzzer (GCC, the
// sanitized and ThreadSanitizer builds): it runs a target's
// LLVMFuzzerTestOneInput over its seed files and over deterministic
// mutations of them, so every target keeps building and ctest catches a seed
// or a near miss that crashes. The real search is the libFuzzer build
// (scripts/fuzz).
//
//   <target> [-runs=N] [-seed=S] FILE_OR_DIR...
//
// Each seed runs as it is, then N mutated copies of it run (default 500):
// a few bit flips, byte sets, inserts, deletions, truncations and repeats,
// drawn from a generator seeded by S (default 1) and the seed's index. With
// no seed files, N random inputs run. A crash ends the process as it would
// under libFuzzer; the input that crashed is written to the working folder
// first ("crash-replay-<seed index>-<run>", or the seed's own name).

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// The sanitizers' runtime, when linked in, calls this back before it ends the
// process on a report.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

using Bytes = std::vector<std::uint8_t>;

void mutate(Bytes& b, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const int ops = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < ops; ++i) {
    switch (pick(7)) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1: {  // set a byte to a boundary value or a random one
        static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
        if (!b.empty()) b[pick(b.size())] = pick(2) ? kEdges[pick(std::size(kEdges))] : static_cast<std::uint8_t>(rng());
        break;
      }
      case 2: {  // insert a few random bytes
        const std::size_t at = pick(b.size() + 1), n = 1 + pick(8);
        Bytes extra(n);
        for (auto& x : extra) x = static_cast<std::uint8_t>(rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        break;
      }
      case 3:  // delete a range
        if (!b.empty()) {
          const std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(16, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      case 5:  // repeat a slice
        if (!b.empty() && b.size() < (1u << 20)) {
          const std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(64, b.size() - at));
          const Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), slice.begin(), slice.end());
        }
        break;
      default:  // overwrite a 16-bit field with an extreme
        if (b.size() >= 2) {
          const std::size_t at = pick(b.size() - 1);
          const std::uint16_t v = pick(2) ? 0xffff : static_cast<std::uint16_t>(rng());
          b[at] = static_cast<std::uint8_t>(v >> 8);
          b[at + 1] = static_cast<std::uint8_t>(v);
        }
        break;
    }
  }
}

bool read_file(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The input running now and its name, for the crash file.
const Bytes* g_current = nullptr;
std::string g_current_name;

void write_current() {
  if (!g_current) return;
  std::ofstream(g_current_name, std::ios::binary)
      .write(reinterpret_cast<const char*>(g_current->data()), static_cast<std::streamsize>(g_current->size()));
  std::fprintf(stderr, "replay: the failing input is in %s\n", g_current_name.c_str());
  g_current = nullptr;
}

void on_abort(int sig) {
  write_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const Bytes& input, std::string name) {
  g_current = &input;
  g_current_name = std::move(name);
  // A copy of exactly the input's size, so ASan sees a read past its end.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(write_current);
  std::signal(SIGABRT, on_abort);
  std::signal(SIGSEGV, on_abort);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 500;
  std::uint64_t seed = 1;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "replay: libFuzzer option %s ignored (this build has no libFuzzer)\n", argv[i]);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(arg);
    }
  }
  std::sort(files.begin(), files.end());

  std::vector<Bytes> seeds;
  for (const auto& f : files) {
    Bytes b;
    if (!read_file(f, b)) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    run(b, "crash-replay-seed-" + f.filename().string());
    seeds.push_back(std::move(b));
  }
  if (seeds.empty()) seeds.emplace_back();

  for (std::size_t s = 0; s < seeds.size(); ++s) {
    std::mt19937_64 rng(seed * 1'000'003 + s);
    for (long r = 0; r < runs; ++r) {
      Bytes b = seeds[s];
      if (b.empty()) {
        b.resize(rng() % 512);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      } else {
        mutate(b, rng);
      }
      run(b, "crash-replay-" + std::to_string(s) + "-" + std::to_string(r));
    }
  }
  std::printf("replay: %zu seed(s) and %ld mutations each, no crash\n", files.size(), runs);
  return 0;
}
