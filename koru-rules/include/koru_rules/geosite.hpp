#pragma once
// Geosite data: named sets of domains (a category code in lower case, or
// "code@attribute" for the attribute subsets of a geosite.dat file), read from
// geosite.mrs (this system's compact form) or geosite.dat (the published
// protobuf layout). Loaded once per configuration, shared read-only.
//
//   auto db = koru_rules::geosite::load_db(std::nullopt, wanted_codes);
//   if (db && db->contains("google", host)) ...

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "koru_common/result.hpp"
#include "koru_trie/trie.hpp"

namespace re2 {
class RE2;
}

namespace koru_rules {

enum class GeositeErrorKind : std::uint8_t { UnrecognisedFormat, Io, Mrs, WrongSetType };

class GeositeError {
 public:
  GeositeError(GeositeErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static GeositeError unrecognised();
  static GeositeError io(std::string_view os_text);
  static GeositeError mrs(std::string_view mrs_text);
  static GeositeError wrong_set_type(unsigned type);

  GeositeErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return text_; }

 private:
  GeositeErrorKind kind_;
  std::string text_;
};

class GeoSiteSets {
 public:
  GeoSiteSets();
  ~GeoSiteSets();
  GeoSiteSets(GeoSiteSets&&) noexcept;
  GeoSiteSets& operator=(GeoSiteSets&&) noexcept;

  // True when the domain belongs to the named set: its domain trie contains
  // the domain, or one of its keywords is a substring of it, or one of its
  // expressions matches it. A name with capitals finds a set whose name equals
  // it ignoring ASCII case; the domain is folded to lower case (ASCII).
  bool contains(std::string_view set_name, std::string_view domain) const;
  // Entries accepted into the set (the size of a GEOSITE rule); 0 if unknown.
  std::uint64_t entry_count(std::string_view set_name) const;
  // The names of every set (any of the three maps), sorted.
  std::vector<std::string> set_names() const;
  // The stored name of the set a name stands for: the name itself when a set
  // has it, else for a name with capitals the first in sorted order of the
  // names that equal it ignoring ASCII case; none when no set has it. A view
  // of a map key.
  std::optional<std::string_view> find_set_name(std::string_view name) const;

  // Building (the readers of both file forms use these).
  bool add_domain(const std::string& set, std::string_view pattern);  // true when the trie accepted it
  void add_keyword(const std::string& set, std::string keyword);
  bool add_regex(const std::string& set, std::string_view expression);  // false when it does not compile
  void put_sealed(const std::string& set, koru_trie::DomainTrie<> trie, std::uint64_t count);
  void erase(const std::string& set);
  void seal_all();

 private:
  // The stored name the set name stands for, by the rule of find_set_name
  // (the name itself, unlooked-up, when it has no capitals); a view of the
  // caller's text or of a map key.
  std::optional<std::string_view> resolve(std::string_view name) const;

  // Keyed by set name, found by string_view (no copy of the name per lookup).
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

  struct Regexes;
  NameMap<koru_trie::DomainTrie<>> domains_;
  NameMap<std::vector<std::string>> keywords_;
  NameMap<std::unique_ptr<Regexes>> regexes_;
  NameMap<std::uint64_t> counts_;
};

using WantedCodes = std::set<std::string, std::less<>>;

namespace geodata {
// Candidate files in order: geosite.mrs and geosite.dat in the core's home
// folder (the one set for the process, else the configuration folder), then
// ./koru/geosite.mrs and ./koru/geosite.dat.
std::vector<std::filesystem::path> default_geosite_path(const std::optional<std::filesystem::path>& home_dir);
}  // namespace geodata

namespace geosite {

// Reads the database from the file bytes; with wanted codes only those
// categories are kept (lower-case codes).
koru_common::Result<GeoSiteSets, GeositeError> read_sets(std::span<const std::uint8_t> data,
                                                         const std::optional<WantedCodes>& wanted);

// The first existing candidate (the explicit path alone when given) is read;
// a missing, unreadable or malformed database is logged and gives nothing.
std::shared_ptr<const GeoSiteSets> load_db(
    const std::optional<std::filesystem::path>& path, const std::optional<WantedCodes>& wanted,
    const std::optional<std::filesystem::path>& home_dir = std::nullopt);

// The geosite.dat reader alone (no format detection).
koru_common::Result<GeoSiteSets, GeositeError> read_dat(std::span<const std::uint8_t> data,
                                                        const std::optional<WantedCodes>& wanted);

}  // namespace geosite
}  // namespace koru_rules
