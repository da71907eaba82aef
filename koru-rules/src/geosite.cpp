/*
 * Loads a geosite database and answers whether a host belongs to a named set. load_db picks and
 * reads the file, read_sets chooses the reader by the leading bytes, and read_mrs or read_dat
 * fills the sets. One set may be spread over three maps (domain tries, keywords, expressions) that
 * share its name as key, with counts_ holding the total. Filling and sealing come before lookups:
 * load_db hands out a shared const object, or null after logging the failure.
 */
#include "koru_rules/geosite.hpp"

#include <re2/re2.h>

#include <system_error>

#include "koru_common/data_folder.hpp"
#include "koru_common/fs.hpp"
#include "koru_common/log.hpp"
#include "koru_rules/mrs.hpp"
#include "koru_trie/text.hpp"
#include "mrs_stream.hpp"

namespace koru_rules {

namespace {
constexpr std::string_view kTarget = "koru_rules::geosite";
using koru_common::fail;
}  // namespace

GeositeError GeositeError::unrecognised() {
  return {GeositeErrorKind::UnrecognisedFormat,
          "geosite: unrecognised format (neither .mrs magic nor a parseable V2Ray .dat)"};
}
GeositeError GeositeError::io(std::string_view os_text) {
  return {GeositeErrorKind::Io, fmt::format("geosite: file I/O error: {}", os_text)};
}
GeositeError GeositeError::mrs(std::string_view mrs_text) {
  return {GeositeErrorKind::Mrs, fmt::format("geosite: mrs parse error: {}", mrs_text)};
}
GeositeError GeositeError::wrong_set_type(unsigned type) {
  return {GeositeErrorKind::WrongSetType,
          fmt::format("geosite: mrs header type {} is not 'domain' (expected 0)", type)};
}

// --- GeoSiteSets -------------------------------------------------------------

struct GeoSiteSets::Regexes {
  std::vector<std::unique_ptr<re2::RE2>> list;
};

// Defaulted here because destroying the entries of regexes_ needs the complete Regexes type, which
// is defined just above.
GeoSiteSets::GeoSiteSets() = default;
GeoSiteSets::~GeoSiteSets() = default;
GeoSiteSets::GeoSiteSets(GeoSiteSets&&) noexcept = default;
GeoSiteSets& GeoSiteSets::operator=(GeoSiteSets&&) noexcept = default;

// The view borrows the caller's text or a map key, so it lasts no longer than that owner. With
// "cn" stored, "CN" yields the key "cn", while an unknown "xx" comes back unchanged. Nullopt means
// only that a name with capitals matched nothing.
std::optional<std::string_view> GeoSiteSets::resolve(std::string_view name) const {
  // a name without capitals only ever stands for itself; the caller's own lookups find it or not
  if (!koru_trie::text::has_ascii_upper(name)) return name;
  return find_set_name(name);
}

// One hit is enough: the trie is asked first with the host as given, then the keywords, then the
// expressions.
bool GeoSiteSets::contains(std::string_view set_name, std::string_view domain) const {
  const auto name = resolve(set_name);
  if (!name) return false;
  if (auto it = domains_.find(*name); it != domains_.end() && it->second.contains(domain)) return true;
  const auto kw = keywords_.find(*name);
  const auto rx = regexes_.find(*name);
  if (kw == keywords_.end() && rx == regexes_.end()) return false;
  // keywords and expressions were stored in lower case
  std::string folded;
  std::string_view host = domain;
  if (koru_trie::text::has_ascii_upper(domain)) {
    folded = koru_trie::text::ascii_lowercase(domain);
    host = folded;
  }
  if (kw != keywords_.end())
    for (const std::string& k : kw->second)
      if (host.find(k) != std::string_view::npos) return true;
  // PartialMatch is unanchored, so the expression "ads" accepts "loads.com" unless it carries its
  // own ^ or $.
  if (rx != regexes_.end())
    for (const auto& re : rx->second->list)
      if (re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *re)) return true;
  return false;
}

std::uint64_t GeoSiteSets::entry_count(std::string_view set_name) const {
  const auto name = resolve(set_name);
  if (!name) return 0;
  auto it = counts_.find(*name);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> GeoSiteSets::set_names() const {
  std::set<std::string> names;
  for (const auto& [k, v] : domains_) names.insert(k);
  for (const auto& [k, v] : keywords_) names.insert(k);
  for (const auto& [k, v] : regexes_) names.insert(k);
  return {names.begin(), names.end()};
}

// An exact key in any of the maps wins. Otherwise, and only if the name has capitals, keys are
// compared without regard to ASCII case and the smallest in byte order is returned: with "Ads" and
// "ADS" stored, "adS" gives "ADS".
std::optional<std::string_view> GeoSiteSets::find_set_name(std::string_view name) const {
  if (const auto it = domains_.find(name); it != domains_.end()) return it->first;
  if (const auto it = keywords_.find(name); it != keywords_.end()) return it->first;
  if (const auto it = regexes_.find(name); it != regexes_.end()) return it->first;
  if (!koru_trie::text::has_ascii_upper(name)) return std::nullopt;
  std::optional<std::string_view> first;
  const auto consider = [&](const std::string& k) {
    if (koru_common::unicode_text::iequals_ascii(k, name) && (!first || k < *first)) first = k;
  };
  for (const auto& [k, v] : domains_) consider(k);
  for (const auto& [k, v] : keywords_) consider(k);
  for (const auto& [k, v] : regexes_) consider(k);
  return first;
}

// The total grows only when the trie accepts the pattern; false reports a refusal.
bool GeoSiteSets::add_domain(const std::string& set, std::string_view pattern) {
  if (!domains_[set].insert_lowercased(pattern)) return false;
  ++counts_[set];
  return true;
}

// The keyword must already be in lower case, because contains searches the folded host for it.
// Repeats are stored and counted again.
void GeoSiteSets::add_keyword(const std::string& set, std::string keyword) {
  keywords_[set].push_back(std::move(keyword));
  ++counts_[set];
}

bool GeoSiteSets::add_regex(const std::string& set, std::string_view expression) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(false);  // hosts are matched in lower case
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(expression.data(), expression.size()), opts);
  // Checked before regexes_ is touched, so an expression that does not compile leaves neither an
  // entry nor a count.
  if (!re->ok()) return false;
  auto& slot = regexes_[set];
  if (!slot) slot = std::make_unique<Regexes>();
  slot->list.push_back(std::move(re));
  ++counts_[set];
  return true;
}

// Replaces the set's trie and total instead of adding to them. The caller supplies the count
// because it filled the trie without add_domain.
void GeoSiteSets::put_sealed(const std::string& set, koru_trie::DomainTrie<> trie, std::uint64_t count) {
  trie.seal();
  domains_.insert_or_assign(set, std::move(trie));
  counts_[set] = count;
}

// The maps are cleared together, since a key left in one of the first three would still be
// reported by set_names and find_set_name.
void GeoSiteSets::erase(const std::string& set) {
  domains_.erase(set);
  keywords_.erase(set);
  regexes_.erase(set);
  counts_.erase(set);
}

// For tries filled through add_domain; put_sealed seals its own.
void GeoSiteSets::seal_all() {
  for (auto& [k, trie] : domains_) trie.seal();
}

// --- geodata paths -----------------------------------------------------------

namespace geodata {
// The order is the priority, since load_db takes the first path that exists: the home folder
// first, and .mrs before .dat within each folder.
std::vector<std::filesystem::path> default_geosite_path(
    const std::optional<std::filesystem::path>& home_dir) {
  const std::filesystem::path home = home_dir ? *home_dir : koru_common::data_folder::config_dir();
  return {home / "geosite.mrs", home / "geosite.dat", std::filesystem::path("./koru/geosite.mrs"),
          std::filesystem::path("./koru/geosite.dat")};
}
}  // namespace geodata

// --- geosite.mrs -------------------------------------------------------------

namespace geosite {
namespace {

using mrs::detail::PayloadReader;

// The payload holds big-endian numbers: a 4-byte category count; per category a 2-byte name
// length, the name and a 4-byte domain count; per domain a 2-byte length and the text. An error
// drops all sets read so far.
koru_common::Result<GeoSiteSets, GeositeError> read_mrs(std::span<const std::uint8_t> data,
                                                        const std::optional<WantedCodes>& wanted) {
  // read_sets passes at least 4 bytes, so the subtraction cannot wrap; a 7-byte file gives 3.
  if (data.size() < 10)
    return fail(GeositeError::mrs(MrsError::truncated("header", 4, 6, data.size() - 4).message()));
  if (data[4] != 1) return fail(GeositeError::mrs(MrsError::unsupported_version(data[4]).message()));
  if (data[5] != 0) return fail(GeositeError::wrong_set_type(data[5]));
  const auto stream = data.subspan(10);
  if (auto legacy = mrs::legacy_zstd_version(stream))
    return fail(GeositeError::mrs(MrsError::legacy_zstd(*legacy).message()));

  PayloadReader in(stream);
  auto mrs_fail = [](const MrsError& e) { return fail(GeositeError::mrs(e.message())); };
  // Joins n bytes into a number, highest byte first: 01 02 gives 1 * 256 + 2 = 258.
  auto be = [](const std::uint8_t* b, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
  };
  std::uint8_t buf4[4];
  if (auto r = in.read_exact("category_count", buf4, 4); !r) return mrs_fail(r.error());
  const std::uint32_t categories = be(buf4, 4);

  GeoSiteSets sets;
  std::vector<std::uint8_t> text;
  for (std::uint32_t c = 0; c < categories; ++c) {
    if (auto r = in.read_exact("category_name_len", buf4, 2); !r) return mrs_fail(r.error());
    text.resize(be(buf4, 2));
    if (auto r = in.read_exact("category_name", text.data(), text.size()); !r) return mrs_fail(r.error());
    std::string_view name_view(reinterpret_cast<const char*>(text.data()), text.size());
    if (auto bad = koru_trie::text::check_utf8(name_view))
      return mrs_fail(MrsError::invalid_utf8("category_name", bad->description));
    // A copy, because the domains below reuse the text buffer that name_view points into.
    const std::string name = koru_trie::text::ascii_lowercase(name_view);
    if (auto r = in.read_exact("domain_count", buf4, 4); !r) return mrs_fail(r.error());
    const std::uint32_t domains = be(buf4, 4);
    // The filter is compared with the folded name, so wanted codes must be in lower case.
    const bool keep = !wanted || wanted->contains(name);
    koru_trie::DomainTrie<> trie;
    std::uint64_t count = 0;
    for (std::uint32_t d = 0; d < domains; ++d) {
      if (auto r = in.read_exact("domain_len", buf4, 2); !r) return mrs_fail(r.error());
      const std::uint32_t len = be(buf4, 2);
      // The layout gives no byte size per category, so an unwanted one is still walked entry by
      // entry to reach the next name.
      if (!keep) {
        if (auto r = in.skip("domain", len); !r) return mrs_fail(r.error());
        continue;
      }
      text.resize(len);
      if (auto r = in.read_exact("domain", text.data(), text.size()); !r) return mrs_fail(r.error());
      std::string_view domain(reinterpret_cast<const char*>(text.data()), text.size());
      if (auto bad = koru_trie::text::check_utf8(domain))
        return mrs_fail(MrsError::invalid_utf8("domain", bad->description));
      if (trie.insert_lowercased(domain)) ++count;
    }
    if (!keep) continue;
    // a repeated name replaces the earlier category; an empty one holds nothing
    if (count == 0)
      sets.erase(name);
    else
      sets.put_sealed(name, std::move(trie), count);
  }
  return sets;
}

}  // namespace

koru_common::Result<GeoSiteSets, GeositeError> read_sets(std::span<const std::uint8_t> data,
                                                         const std::optional<WantedCodes>& wanted) {
  if (data.size() >= 4 && data[0] == 'M' && data[1] == 'R' && data[2] == 'S' && data[3] == '!')
    return read_mrs(data, wanted);
  auto dat = read_dat(data, wanted);
  if (dat) return dat;
  // Tried only after read_dat has failed, so that a bare legacy zstd stream gets its own error
  // instead of the general one.
  if (auto legacy = mrs::legacy_zstd_version(data))
    return fail(GeositeError::mrs(MrsError::legacy_zstd(*legacy).message()));
  return fail(GeositeError::unrecognised());
}

// An explicit path replaces the default list entirely, so no other place is searched when that
// file is absent.
std::shared_ptr<const GeoSiteSets> load_db(const std::optional<std::filesystem::path>& path,
                                           const std::optional<WantedCodes>& wanted,
                                           const std::optional<std::filesystem::path>& home_dir) {
  std::vector<std::filesystem::path> candidates;
  if (path)
    candidates.push_back(*path);
  else
    candidates = geodata::default_geosite_path(home_dir);
  const std::filesystem::path* found = nullptr;
  for (const auto& c : candidates) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as found and then ends in a
    // read error. The search stops at the first hit: a damaged geosite.mrs does not lead on to
    // geosite.dat.
    if (std::filesystem::exists(std::filesystem::symlink_status(c, ec)) && !ec) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    std::string list;
    for (const auto& c : candidates) {
      if (!list.empty()) list += ", ";
      list += c.string();
    }
    koru_common::log::warn(
        kTarget, fmt::format("geosite DB not found in any of the discovery paths; GEOSITE rules will "
                             "not match. Place a geosite.mrs or geosite.dat file at one of: {}",
                             list));
    return nullptr;
  }
  koru_common::Result<GeoSiteSets, GeositeError> result = fail(GeositeError::unrecognised());
  if (auto bytes = koru_common::fs::read_file(*found))
    result =
        read_sets(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), wanted);
  else
    result = fail(GeositeError::io(bytes.error()));
  if (result) return std::make_shared<const GeoSiteSets>(std::move(*result));
  if (result.error().kind() == GeositeErrorKind::UnrecognisedFormat)
    koru_common::log::error(
        kTarget, fmt::format("geosite file at {} is neither a valid .mrs nor a parseable V2Ray .dat",
                             found->string()));
  else
    koru_common::log::error(kTarget, fmt::format("failed to load geosite DB: {}", result.error().message()));
  return nullptr;
}

}  // namespace geosite
}  // namespace koru_rules
