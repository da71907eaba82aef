/*
 * Turns the host-to-address mappings of a store into one JSON object and back, and keeps that
 * object on disk. Writing renders the whole text in memory and then replaces the file; reading
 * gathers the parser's events first and judges them afterwards, so a caller gets a complete
 * snapshot or one error text. The loading and logging entry points turn errors into warnings,
 * while the parsing and trying ones hand them back. Reading does not compare addresses with a
 * pool's range: dropping foreign entries is a separate step for the caller. The set of paths
 * already swept is process-wide and guarded by a mutex.
 */
#include "fakeip_snapshot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>

#include "fakeip_address.hpp"

namespace koru_dns::fakeip {

namespace stdfs = std::filesystem;
namespace am = address_math;
using koru_common::fail;

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";
// Temporary files younger than this are left alone by an ordinary write, because a write still in
// progress may own them.
constexpr auto kStaleTempAge = std::chrono::seconds(3600);
constexpr std::string_view kRecord = "the persisted snapshot";

// The error_code overload reports bad text without throwing. Both families are accepted, so a
// snapshot for an IPv4 pool parses even when it holds IPv6 addresses.
std::optional<asio::ip::address> parse_address(const std::string& text) {
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace

std::string snapshot_file_name(bool v6) { return fmt::format("fakeip-{}.json", v6 ? "v6" : "v4"); }

namespace {

// A host as a JSON string. Printable ASCII other than the quote and the
// backslash goes as it is; anything else takes the JSON library's escaping
// (control characters, invalid UTF-8 replaced), so every host is written as
// the library writes it.
void append_json_string(std::string& out, std::string_view text) {
  // An empty host counts as plain and is written as two quotes.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // The arguments ask for compact output with UTF-8 left unescaped. The replace handler matters:
  // with the default one, a host holding invalid UTF-8 would throw in the middle of a write.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An address in its usual text form (as asio::ip::address::to_string gives
// it for the scope-less addresses of a pool), without a string of its own.
void append_address(std::string& out, const asio::ip::address& ip) {
  // The quotes are added without escaping, since address text holds nothing but hex digits, dots
  // and colons.
  out += '"';
  if (ip.is_v4()) {
    // Dotted decimal by hand: the C library formats through printf.
    const auto bytes = ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += '.';
      const unsigned b = bytes[i];
      // Leading zeros are left out but inner ones stay: 7 gives "7", 40 gives "40", and 205 gives
      // '2', then 20 % 10 = '0', then '5'.
      if (b >= 100) out += static_cast<char>('0' + b / 100);
      if (b >= 10) out += static_cast<char>('0' + b / 10 % 10);
      out += static_cast<char>('0' + b % 10);
    }
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    const auto bytes = ip.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    out += text;
  }
  out += '"';
}

}  // namespace

// Works in two passes: the first decides which entry supplies each address, the second writes.
// Entries keep their order, so a file that is loaded and written again lists its hosts in the same
// sequence.
std::string PersistedSnapshot::to_json() const {
  // A host listed twice is written once, at its first place, with its last
  // address: a file with a repeated key would not load again.
  std::vector<std::size_t> last_of;  // per entry: the index whose address it writes, or npos to skip
  last_of.reserve(entries.size());
  {
    std::unordered_map<std::string_view, std::size_t> first_at;
    first_at.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The map's keys are views into entries, which this const method leaves unchanged. For a=1,
      // b=2, a=3 the result is {2, 1, npos}: "a" is written first with address 3, then "b" with 2,
      // and the third entry is skipped.
      auto [it, fresh] = first_at.try_emplace(entries[i].first, i);
      last_of.push_back(fresh ? i : std::string::npos);
      if (!fresh) last_of[it->second] = i;
    }
  }
  std::string out;
  out.reserve(128);
  out += R"({"entries":{)";
  bool first = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last_of[i] == std::string::npos) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, entries[i].first);
    out += ':';
    append_address(out, entries[last_of[i]].second);
  }
  out += R"(},"offset":)";
  if (offset) {
    append_address(out, *offset);
  } else {
    out += "null";
  }
  out += cycle ? R"(,"cycle":true})" : R"(,"cycle":false})";
  return out;
}

namespace {

// Reads a snapshot from the JSON library's events, in one pass: the members
// of "entries" in file order, "offset" and "cycle", and the first key that
// any object repeats. Nothing else is kept.
class SnapshotEvents final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Absent is kept apart from Null so that from_json can tell a missing member from one that is
  // present with the wrong type.
  enum class Kind : std::uint8_t { Absent, Null, Bool, String, Object, Other };
  struct Value {
    Kind kind = Kind::Absent;
    std::string text;
    bool flag = false;
  };

  Kind top = Kind::Absent;
  Kind entries_kind = Kind::Absent;
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;  // none: not a string
  Value offset;
  Value cycle;
  // Parsing goes on after a repeat, so a syntax error further down the text is the one reported.
  std::optional<std::string> repeated;
  std::string error;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool v) override { return value(Kind::Bool, {}, v); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& v) override { return value(Kind::String, std::move(v)); }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override {
    // Tested before the push, while frames_ still describes the parent. An "entries" object nested
    // deeper, as in {"x":{"entries":{}}}, finds two frames here and is not taken for the real one.
    const bool is_entries = frames_.size() == 1 && frames_[0].object && frames_[0].key == "entries";
    // The object is first recorded as a value of its parent. An object standing where a host's
    // address belongs thus becomes an entry without text, which from_json rejects.
    value(Kind::Object);
    frames_.push_back(Frame{true, is_entries, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // The key set belongs to the innermost object, so the same key in two different objects is no
    // repeat. The insert copies k and has to come before the move below.
    if (!f.keys.insert(k).second && !repeated) repeated = k;
    f.key = std::move(k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::Other);
    // With object and is_entries both false, nothing inside an array is collected, not even in an
    // array given as "entries".
    frames_.push_back(Frame{false, false, {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // sax_parse itself returns just a bool, so the message has to be saved here for from_json.
    error = e.what();
    return false;
  }

 private:
  // One open object or array. The key is the last one read, which names the member that the next
  // value belongs to.
  struct Frame {
    bool object;
    bool is_entries;
    std::unordered_set<std::string> keys;
    std::string key;
  };

  // A value (or the start of an object or array) where the frames stand.
  bool value(Kind kind, std::string text = {}, bool flag = false) {
    if (frames_.empty()) {
      top = kind;
    } else if (frames_.size() == 1 && frames_[0].object) {
      const std::string& k = frames_[0].key;
      if (k == "entries") {
        entries_kind = kind;
      } else if (k == "offset") {
        offset = Value{kind, std::move(text), flag};
      } else if (k == "cycle") {
        cycle = Value{kind, std::move(text), flag};
      }
    } else if (frames_.size() == 2 && frames_[1].is_entries) {
      entries.emplace_back(frames_[1].key,
                           kind == Kind::String ? std::optional<std::string>(std::move(text)) : std::nullopt);
    }
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

// The first problem found rejects the whole text, so no partial snapshot comes out. Unknown
// top-level members are accepted and dropped.
koru_common::Result<PersistedSnapshot, std::string> PersistedSnapshot::from_json(std::string_view text) {
  using Kind = SnapshotEvents::Kind;
  SnapshotEvents events;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &events)) return fail(std::move(events.error));
  // The reader would keep the last of repeated keys; a repeat is an error here.
  if (events.repeated) return fail(fmt::format("duplicate field `{}` in {}", *events.repeated, kRecord));
  // A lone number or string is valid JSON and gets past the parser, hence this check on the
  // outermost value.
  if (events.top != Kind::Object)
    return fail(fmt::format("invalid type: expected an object for {}", kRecord));

  PersistedSnapshot out;
  if (events.entries_kind == Kind::Absent) return fail(fmt::format("missing field `entries` in {}", kRecord));
  if (events.entries_kind != Kind::Object)
    return fail(fmt::format("invalid type: `entries` of {} must be an object", kRecord));
  out.entries.reserve(events.entries.size());
  for (auto& [host, value] : events.entries) {
    if (!value)
      return fail(fmt::format("invalid type: the address of `{}` in {} must be a string", host, kRecord));
    std::optional<asio::ip::address> ip = parse_address(*value);
    if (!ip) return fail(fmt::format("invalid address '{}' for `{}` in {}", *value, host, kRecord));
    out.entries.emplace_back(std::move(host), *ip);
  }
  // A missing offset means the same as null and leaves out.offset empty; cycle, by contrast, must
  // be present.
  if (events.offset.kind != Kind::Absent && events.offset.kind != Kind::Null) {
    if (events.offset.kind != Kind::String)
      return fail(fmt::format("invalid type: `offset` of {} must be a string or null", kRecord));
    out.offset = parse_address(events.offset.text);
    if (!out.offset)
      return fail(fmt::format("invalid address '{}' for `offset` in {}", events.offset.text, kRecord));
  }
  if (events.cycle.kind == Kind::Absent) return fail(fmt::format("missing field `cycle` in {}", kRecord));
  if (events.cycle.kind != Kind::Bool)
    return fail(fmt::format("invalid type: `cycle` of {} must be true or false", kRecord));
  out.cycle = events.cycle.flag;
  return out;
}

PersistedSnapshot PersistedSnapshot::load(const stdfs::path& path) {
  struct stat st {};
  // Tested before reading so that a first start, with no file yet, logs nothing.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = koru_common::fs::read_file(path);
  if (!text) {
    koru_common::log::warn(
        kTarget, fmt::format("fakeip: cannot read {} ({}); starting fresh", path.string(), text.error()));
    return {};
  }
  auto parsed = from_json(*text);
  if (!parsed) {
    koru_common::log::warn(kTarget, fmt::format("fakeip: corrupt snapshot {} ({}); starting fresh",
                                                path.string(), parsed.error()));
    return {};
  }
  return std::move(*parsed);
}

// The sweep's result is ignored on purpose: failing to tidy up must not keep the new snapshot from
// being written.
koru_common::Result<void, std::string> PersistedSnapshot::try_write(const stdfs::path& path,
                                                                    const PersistedSnapshot& snapshot) {
  (void)koru_common::fs::sweep_stale_temp_files(path, kStaleTempAge);
  koru_common::fs::AtomicWriteOptions options;
  // The folder may not exist yet when a store is persisted for the first time.
  options.create_folders = true;
  auto written = koru_common::fs::write_atomic(path, snapshot.to_json(), options);
  if (!written) return fail(written.error().to_io_error().message());
  return {};
}

// Has to run before this process first writes to the path, because an age limit of zero would
// match its own temporary file too.
std::size_t sweep_unfinished_writes(const stdfs::path& path) {
  static std::mutex mu;
  static std::set<stdfs::path> swept;
  {
    // The lock covers the set alone and is released before the file system work. A second caller
    // for the same path gets 0 at once, even while the first is still sweeping.
    std::lock_guard lock(mu);
    // Normalising makes "data/./x.json" and "data/x.json" one key. It is purely textual, so two
    // paths that meet through a symbolic link count as different.
    if (!swept.insert(path.lexically_normal()).second) return 0;
  }
  const std::size_t removed = koru_common::fs::sweep_stale_temp_files(path, std::chrono::nanoseconds(0));
  if (removed > 0)
    koru_common::log::debug(kTarget, fmt::format("fakeip: removed {} unfinished snapshot writes beside {}",
                                                 removed, path.string()));
  return removed;
}

void PersistedSnapshot::write_atomically(const stdfs::path& path, const PersistedSnapshot& snapshot) {
  if (auto written = try_write(path, snapshot); !written)
    koru_common::log::warn(kTarget,
                           fmt::format("fakeip: persist {} failed: {}", path.string(), written.error()));
}

// Changes the entries alone; offset and cycle stay as they were loaded.
std::size_t drop_foreign_entries(PersistedSnapshot& snapshot,
                                 const koru_common::inbound_access::IpNet& prefix) {
  const am::AllocationRange range = am::AllocationRange::of(prefix);
  const auto foreign = [&](const std::pair<std::string, asio::ip::address>& e) {
    return !range.holds(e.second);
  };
  const std::size_t before = snapshot.entries.size();
  // The remaining entries keep their order, which decides the winner when two hosts share an
  // address.
  std::erase_if(snapshot.entries, foreign);
  const std::size_t dropped = before - snapshot.entries.size();
  if (dropped > 0)
    koru_common::log::warn(kTarget,
                           fmt::format("fakeip: dropped {} snapshot entries outside {}/{}", dropped,
                                       prefix.network.to_string(), prefix.prefix),
                           {{"count", dropped}});
  return dropped;
}

}  // namespace koru_dns::fakeip
