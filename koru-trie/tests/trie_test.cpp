/*
 * Checks DomainTrie in its building form and after seal(), which must give the same answers. The
 * first tests pin down pattern forms, precedence, folding, duplicates and sibling order with small
 * fixed tries. The property tests then feed random patterns to several tries and mostly compare
 * them with ReferenceSet, a linear list that applies the matching rules directly. Fixed seeds let
 * a failing run be repeated.
 */
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "koru_trie/trie.hpp"

using koru_trie::DomainTrie;
using koru_trie::Duplicate;
using koru_trie::EntryKind;

namespace {

// Runs a check on the building form, then on the sealed form of the same trie.
template <class V, class Fill, class Check>
void both_forms(Fill fill, Check check) {
  // One trie serves both passes, so `check` must only read: whatever it changed would carry over
  // into the sealed pass.
  DomainTrie<V> t;
  fill(t);
  {
    SCOPED_TRACE("building form");
    check(t);
  }
  t.seal();
  {
    SCOPED_TRACE("sealed form");
    check(t);
  }
}

}  // namespace

TEST(DomainTrie, PatternFormsFollowTheSlotTable) {
  struct Case {
    const char* pattern;
    bool apex, one, two;  // example.com, a.example.com, b.a.example.com
    // "+." fills two slots, the name itself and everything below it, and therefore counts as 2.
    // The other forms fill one.
    std::uint64_t count;
  } cases[] = {
      {"+.example.com", true, true, true, 2},
      {"*.example.com", false, true, false, 1},
      {".example.com", false, true, true, 1},
      {"example.com", true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    both_forms<koru_trie::Presence>([&](auto& t) { EXPECT_TRUE(t.insert_lowercased(c.pattern)); },
                                    [&](const auto& t) {
                                      EXPECT_EQ(t.entry_count(), c.count);
                                      EXPECT_EQ(t.contains("example.com"), c.apex);
                                      EXPECT_EQ(t.contains("a.example.com"), c.one);
                                      EXPECT_EQ(t.contains("b.a.example.com"), c.two);
                                      // "com" exists only as an inner node on the path, so it must
                                      // not count as an entry.
                                      EXPECT_FALSE(t.contains("com"));
                                      // Matching goes by whole labels, not by the end of the
                                      // string.
                                      EXPECT_FALSE(t.contains("xexample.com"));
                                    });
  }
}

TEST(DomainTrie, MostSpecificEntryWins) {
  both_forms<int>(
      [](auto& t) {
        t.insert_lowercased("*.example.com", 1);
        t.insert_lowercased(".example.com", 2);
        t.insert_lowercased(".com", 3);
        t.insert_lowercased("x.org", 4);
        t.insert_lowercased(".org", 5);
      },
      [](const auto& t) {
        // ASSERT stops the check before the next line would dereference a null pointer.
        ASSERT_NE(t.search("x.example.com"), nullptr);
        // Three patterns cover this host: the wildcard, ".example.com" and ".com". The first two
        // are equally deep and the wildcard is preferred.
        EXPECT_EQ(*t.search("x.example.com"), 1);
        // The wildcard covers exactly one more label, so with two the subtree entry answers.
        EXPECT_EQ(*t.search("y.x.example.com"), 2);
        EXPECT_EQ(*t.search("a.com"), 3);
        EXPECT_EQ(*t.search("x.org"), 4);
        EXPECT_EQ(*t.search("y.org"), 5);
        EXPECT_EQ(*t.search("a.x.org"), 5);  // the exact x.org covers nothing below it
        // ".example.com" leaves out its own apex, so the search falls back to ".com".
        EXPECT_EQ(*t.search("example.com"), 3);
        EXPECT_EQ(t.search("com"), nullptr);
      });
}

TEST(DomainTrie, SearchMinTakesTheSmallestMatchAndComparesBytesExactly) {
  both_forms<std::uint32_t>(
      [](auto& t) {
        t.insert_lowercased(".com", 3);
        t.insert_lowercased("a.example.com", 7);
        t.insert_lowercased("*.example.com", 9);
        t.insert_lowercased("mail.example.com", 1);
      },
      [](const auto& t) {
        // The exact 7, the wildcard 9 and the subtree 3 all match. search_min takes the lowest
        // value, where search takes the most specific entry.
        EXPECT_EQ(t.search_min("a.example.com"), 3u);
        EXPECT_EQ(*t.search("a.example.com"), 7u);
        // The trailing dot is dropped before matching. The candidates are 3, 9 and 1.
        EXPECT_EQ(t.search_min("mail.example.com."), 1u);
        EXPECT_EQ(t.search_min("MAIL.example.com"), 3u);  // no folding: only ".com" matches
        EXPECT_EQ(t.search_min("org"), std::nullopt);
      });
}

TEST(DomainTrie, TrimsCaseFoldsAndIgnoresTrailingDots) {
  both_forms<koru_trie::Presence>(
      [](auto& t) {
        // Stored as "mail.example.com": spaces and both trailing dots go, and capitals are
        // lowered.
        EXPECT_TRUE(t.insert_lowercased(" Mail.Example.COM.. "));
        // The literal is split because B is a hex digit and would otherwise be read as part of the
        // escape. Patterns get full Unicode lowercasing on insert, so the stored name begins with
        // 0xC3 0xA4.
        EXPECT_TRUE(
            t.insert_lowercased("\xC3\x84"
                                "B.de"));  // ÄB.de
      },
      [](const auto& t) {
        EXPECT_TRUE(t.contains("MAIL.example.com."));
        EXPECT_TRUE(t.contains(" mail.example.com "));
        EXPECT_TRUE(
            t.contains("\xC3\xA4"
                       "b.de"));  // äb.de
        EXPECT_FALSE(
            t.contains("\xC3\x84"
                       "B.de"));  // non-ASCII capitals are not folded
        // The ASCII letters of a lookup are folded even when the name also holds other bytes.
        EXPECT_TRUE(
            t.contains("\xC3\xA4"
                       "B.DE"));
      });
}

TEST(DomainTrie, RejectsEmptyPatternsAndKeepsLiteralStars) {
  DomainTrie<> t;
  // Each of these leaves no name once spaces, the prefix and trailing dots are gone.
  for (const char* p : {"", ".", "...", "+.", "*.", "  ", "+...", "*.."})
    EXPECT_FALSE(t.insert_lowercased(p)) << p;
  EXPECT_EQ(t.entry_count(), 0u);
  EXPECT_FALSE(t.contains(""));
  // Without a following dot, "+" is no prefix but an ordinary one-label name.
  EXPECT_TRUE(t.insert_lowercased("+"));
  EXPECT_TRUE(t.insert_lowercased("*.*.example.com"));
  both_forms<koru_trie::Presence>(
      [](auto& trie) {
        trie.insert_lowercased("+");
        // Only the leading "*." acts as a wildcard; the second star is a literal label. That is
        // why "a.*.example.com" matches below and "a.b.example.com" does not.
        trie.insert_lowercased("*.*.example.com");
        // Covers "*.example.org" itself and all names below it, again with a literal star.
        trie.insert_lowercased("+.*.example.org");
      },
      [](const auto& trie) {
        EXPECT_TRUE(trie.contains("+"));
        EXPECT_TRUE(trie.contains("a.*.example.com"));
        EXPECT_FALSE(trie.contains("a.b.example.com"));
        EXPECT_TRUE(trie.contains("*.example.org"));
        EXPECT_TRUE(trie.contains("x.*.example.org"));
        EXPECT_FALSE(trie.contains("x.example.org"));
        EXPECT_FALSE(trie.contains("..."));
        EXPECT_FALSE(trie.contains(""));
      });
}

TEST(DomainTrie, DuplicatePolicy) {
  // `first` uses the default policy, which keeps the value already stored; `later` overwrites it.
  DomainTrie<int> first, later;
  first.insert_lowercased("a.com", 1);
  first.insert_lowercased("A.com", 2);
  later.insert_lowercased("a.com", 1, Duplicate::Replace);
  later.insert_lowercased("A.com", 2, Duplicate::Replace);
  // Both spellings fold to the same slot, yet both inserts are counted: the count is not one of
  // distinct names.
  EXPECT_EQ(first.entry_count(), 2u);
  EXPECT_EQ(*first.search("a.com"), 1);
  EXPECT_EQ(*later.search("a.com"), 2);
  // "+." followed by a plain name replaces only the exact slot
  later.insert_lowercased("+.example.com", 5, Duplicate::Replace);
  later.insert_lowercased("example.com", 6, Duplicate::Replace);
  EXPECT_EQ(*later.search("example.com"), 6);
  EXPECT_EQ(*later.search("a.example.com"), 5);
  // Sealing must carry over the replaced value and leave the two slots of "+.example.com"
  // distinct.
  later.seal();
  EXPECT_EQ(*later.search("example.com"), 6);
  EXPECT_EQ(*later.search("a.example.com"), 5);
}

TEST(DomainTrie, SealedTrieIgnoresInsertsAndEmptyTrieSeals) {
  DomainTrie<> empty;
  empty.seal();
  // Even an empty trie has its root node.
  EXPECT_EQ(empty.node_count(), 1u);
  EXPECT_FALSE(empty.contains("a.com"));

  DomainTrie<> t;
  t.insert_lowercased("a.com");
  t.seal();
  // A second seal must leave the contents as they are.
  t.seal();
  // Ignored, so neither the count nor the lookups below may change.
  t.insert_lowercased("b.com");
  EXPECT_EQ(t.entry_count(), 1u);
  EXPECT_TRUE(t.contains("a.com"));
  EXPECT_FALSE(t.contains("b.com"));
}

TEST(DomainTrie, SealedSiblingsAreSortedBytewise) {
  DomainTrie<int> t;
  // Inserted out of order, so that sealing has to sort them. 0xC3 comes last only when bytes are
  // compared as unsigned.
  for (auto [p, v] : {std::pair{"b", 1}, {"ab", 2}, {"a", 3}, {"\xC3\xA9", 4}, {"B", 5}})
    t.insert_lowercased(p, v);
  t.seal();
  EXPECT_EQ(*t.search("a"), 3);
  EXPECT_EQ(*t.search("ab"), 2);
  EXPECT_EQ(*t.search("b"), 1);  // "B" folded to "b" on insert: the first value stays
  EXPECT_EQ(*t.search("\xC3\xA9"), 4);
  // siblings that share their first bytes are told apart by the whole label
  DomainTrie<int> shared;
  // "abcd", "abcdx", "abcdy" and "abcdxyz" share the four-byte key 0x61626364, while "ab" and
  // "ab\0" share 0x61620000. "abcc" and "abce" sit right beside the first group. The explicit
  // length 3 keeps the zero byte in the string.
  const std::vector<std::string> labels = {"abcdx", "abcdy", "abcd", "abc", "abcdxyz", std::string("ab\0", 3),
                                           "ab",    "abcc",  "abce"};
  for (std::size_t i = 0; i < labels.size(); ++i)
    shared.insert_lowercased(labels[i] + ".com", static_cast<int>(i));
  shared.seal();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int* v = shared.search(labels[i] + ".com");
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, static_cast<int>(i));
  }
  // The misses sort between, before or after the stored labels. Only the capital form is found,
  // since search folds it to "abcdx".
  for (const char* miss : {"abcdz.com", "abcdw.com", "a.com", "abcdxy.com", "ABCDX.com"})
    EXPECT_EQ(shared.search(miss) != nullptr, std::string_view(miss) == "ABCDX.com") << miss;
  EXPECT_TRUE(DomainTrie<>::label_less("a", "ab"));
  EXPECT_TRUE(DomainTrie<>::label_less("ab", "b"));
  EXPECT_TRUE(DomainTrie<>::label_less("z", "\xC3\xA9"));  // unsigned bytes
}

TEST(DomainTrie, ValuesAcrossManyRankBlocks) {
  both_forms<int>(
      [](auto& t) {
        // Stores 167 exact names and 72 "+." patterns, 311 slots in all, leaving gaps between
        // stored and absent numbers. Adding 1000 keeps the values of the two groups apart.
        for (int i = 0; i < 500; ++i) {
          if (i % 3 == 0) t.insert_lowercased(fmt::format("n{}.example.com", i), i);
          if (i % 7 == 0) t.insert_lowercased(fmt::format("+.w{}.example.net", i), i + 1000);
        }
      },
      [](const auto& t) {
        for (int i = 0; i < 500; ++i) {
          // Absent numbers are looked up too: a value counted off by one would show up as a wrong
          // number, a misplaced entry as a hit.
          const int* v = t.search(fmt::format("n{}.example.com", i));
          if (i % 3 == 0) {
            ASSERT_NE(v, nullptr) << i;
            EXPECT_EQ(*v, i);
          } else {
            EXPECT_EQ(v, nullptr) << i;
          }
          // The extra label makes this go through the subtree half of the "+." pattern, not its
          // exact half.
          const int* w = t.search(fmt::format("deep.w{}.example.net", i));
          if (i % 7 == 0) {
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(*w, i + 1000);
          } else {
            EXPECT_EQ(w, nullptr);
          }
        }
      });
}

// A plain list of entries with the matching rules written out directly: the
// reference both trie forms are checked against.
class ReferenceSet {
 public:
  // Trims and lowers before looking at the prefix. It uses the same text functions as
  // lower_pattern, so a comparison with the trie tests the matching rules, not the case tables.
  void insert(std::string_view pattern, std::uint32_t v) {
    std::string p(koru_trie::text::trim(pattern));
    if (koru_trie::text::may_change_under_lowercase(p)) p = koru_trie::text::to_lower_full(p);
    std::vector<std::pair<EntryKind, std::string>> parts;
    if (p.starts_with("+.")) {
      // Two separate entries with the same value, so that either half can already be present
      // without blocking the other.
      parts = {{EntryKind::Exact, p.substr(2)}, {EntryKind::Subtree, p.substr(2)}};
    } else if (p.starts_with("*.")) {
      parts = {{EntryKind::Wildcard, p.substr(2)}};
    } else if (p.starts_with(".")) {
      parts = {{EntryKind::Subtree, p.substr(1)}};
    } else {
      parts = {{EntryKind::Exact, p}};
    }
    for (auto& [kind, name] : parts) {
      const std::string bare(koru_trie::text::strip_trailing_dots(name));
      // All parts share one name, so if it is empty the whole pattern is dropped.
      if (bare.empty()) return;
      bool seen = false;
      for (const Entry& e : entries_) seen |= e.kind == kind && e.name == bare;
      // The first value stays, which is the trie's default duplicate policy.
      if (!seen) entries_.push_back({kind, bare, split(bare), v});
    }
  }

  std::optional<std::uint32_t> search(std::string_view host) const {
    const std::string name =
        koru_trie::text::ascii_lowercase(koru_trie::text::strip_trailing_dots(koru_trie::text::trim(host)));
    // A name of only spaces and dots matches nothing; split would otherwise turn it into one empty
    // label.
    if (name.empty()) return std::nullopt;
    const auto h = split(name);
    const Entry* best = nullptr;
    for (const Entry& e : entries_) {
      const auto r = matches(e, h);
      if (!r) continue;
      // An exact entry uses every label of the host and duplicates are not stored, so nothing
      // later can beat it.
      if (e.kind == EntryKind::Exact) return e.value;
      // More labels win, and at equal depth the wildcard beats the subtree. For "x.example.com",
      // "*.example.com" and ".example.com" both have two labels and the wildcard is taken,
      // whichever was inserted first.
      if (!best || e.labels.size() > best->labels.size() ||
          (e.labels.size() == best->labels.size() && e.kind == EntryKind::Wildcard))
        best = &e;
    }
    return best ? std::optional(best->value) : std::nullopt;
  }

  std::optional<std::uint32_t> search_min(std::string_view host) const {
    // Neither trimmed nor folded, unlike search: a capital in the host can prevent a match.
    const std::string name(koru_trie::text::strip_trailing_dots(host));
    if (name.empty()) return std::nullopt;
    const auto h = split(name);
    std::optional<std::uint32_t> best;
    for (const Entry& e : entries_)
      if (matches(e, h) && (!best || e.value < *best)) best = e.value;
    return best;
  }

 private:
  struct Entry {
    EntryKind kind;
    std::string name;
    std::vector<std::string> labels;
    std::uint32_t value;
  };
  // Keeps empty labels: "a..b" gives three parts with an empty one in the middle.
  static std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = s.find('.', start);
      // When no dot is left, the count is far too large and substr cuts it to the rest of the
      // string.
      out.emplace_back(s.substr(start, dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  }
  static bool matches(const Entry& e, const std::vector<std::string>& h) {
    // Must come first: with fewer host labels than entry labels, the iterator below would point
    // before the beginning.
    if (h.size() < e.labels.size()) return false;
    if (!std::equal(e.labels.begin(), e.labels.end(), h.end() - static_cast<std::ptrdiff_t>(e.labels.size())))
      return false;
    // Labels of the host in front of the matched suffix; the kinds differ only in how many they
    // allow.
    const std::size_t extra = h.size() - e.labels.size();
    switch (e.kind) {
      case EntryKind::Exact:
        return extra == 0;
      case EntryKind::Wildcard:
        return extra == 1;
      case EntryKind::Subtree:
        return extra >= 1;
    }
    return false;
  }
  std::vector<Entry> entries_;
};

// Random patterns: the building form and the sealed form of the same trie give
// the same answers for every lookup, and both agree with the reference; so
// does a trie given room beforehand (for all its names, or for too few).
TEST(DomainTrieProperty, BuildingAndSealedFormsAgree) {
  std::mt19937_64 rng(20261231);
  // A small alphabet makes random hosts hit stored names often. The empty string produces doubled,
  // leading and trailing dots, and "Co" needs folding.
  const std::vector<std::string> alphabet = {"a", "b", "ab", "com", "net", "x", "", "Co", "\xC3\xA4", "b-c"};
  auto random_name = [&](int max_labels) {
    int n = 1 + static_cast<int>(rng() % max_labels);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += '.';
      s += alphabet[rng() % alphabet.size()];
    }
    return s;
  };
  const char* prefixes[] = {"", "+.", "*.", "."};
  int hits = 0, min_hits = 0;
  for (int round = 0; round < 20; ++round) {
    DomainTrie<std::uint32_t> building, sealed, reserved;
    ReferenceSet reference;
    const int count = 1 + static_cast<int>(rng() % 300);
    // Odd rounds reserve only a third, so the tables must also grow correctly after a reserve.
    reserved.reserve(round % 2 == 0 ? std::size_t(count) : std::size_t(count / 3));
    for (int i = 0; i < count; ++i) {
      std::string p = std::string(prefixes[rng() % 4]) + random_name(4);
      // Some patterns get a trailing dot, which must not make a different name.
      if (rng() % 5 == 0) p += ".";
      const auto v = static_cast<std::uint32_t>(rng() % 1000);
      building.insert_lowercased(p, v);
      sealed.insert_lowercased(p, v);
      reserved.insert_lowercased(p, v);
      reference.insert(p, v);
    }
    sealed.seal();
    reserved.seal();
    ASSERT_EQ(building.entry_count(), sealed.entry_count());
    ASSERT_EQ(reserved.entry_count(), sealed.entry_count());
    for (int q = 0; q < 2000; ++q) {
      // Hosts have up to six labels and the parts appended to pattern prefixes up to four, so
      // subtree entries are also met from further below.
      std::string host = random_name(6);
      // Every third host is wrapped in spaces and a dot, which search must strip.
      if (q % 3 == 0) host = " " + host + ". ";
      const auto* a = building.search(host);
      const auto* b = sealed.search(host);
      const auto* r = reserved.search(host);
      // Compare found with not found first; the values may be read only when there are pointers to
      // follow.
      ASSERT_EQ(a == nullptr, b == nullptr) << host;
      ASSERT_EQ(r == nullptr, b == nullptr) << host;
      if (a) {
        ASSERT_EQ(*a, *b) << host;
        ASSERT_EQ(*r, *b) << host;
      }
      const auto want = reference.search(host);
      hits += want.has_value();
      ASSERT_EQ(a ? std::optional(*a) : std::nullopt, want) << host;
      ASSERT_EQ(building.contains(host), sealed.contains(host)) << host;
      ASSERT_EQ(sealed.contains(host), want.has_value()) << host;
      // A separate host without added spaces, because the reference search_min does not trim.
      std::string plain = random_name(6);
      ASSERT_EQ(building.search_min(plain), sealed.search_min(plain)) << plain;
      ASSERT_EQ(sealed.search_min(plain), reference.search_min(plain)) << plain;
      min_hits += reference.search_min(plain).has_value();
    }
  }
  // Out of 40000 lookups of each kind, at least a tenth must match.
  EXPECT_GT(hits, 4000);  // the corpus exercises matches, not only misses
  EXPECT_GT(min_hits, 4000);
}

// Nodes with many children (the root, and parents of hundreds of names) are
// searched differently once sealed: labels of every length, with capitals,
// bytes above 0x7F and near-capitals ('@', '[', 0xC1), found or missed through
// both forms and the reference alike.
TEST(DomainTrieProperty, WideNodesAgreeWithTheReference) {
  std::mt19937_64 rng(7101201);
  // '@' and '[' lie directly around the capitals, '`' and '{' around the small letters, and 0xC1
  // and 0xDA are 'A' and 'Z' with the high bit set. A word-wise fold that is off by one or ignores
  // the high bit would change them. The zero byte is appended separately because it would end the
  // literal.
  const std::string pool = std::string("abcxyzABCXYZ@[`{09-_\xC1\xDA\xC3\xA4") + std::string(1, '\0');
  auto random_label = [&] {
    // A quarter of the labels have 0 to 2 bytes, the rest 1 to 20, so hashing meets empty labels,
    // partial words and labels of up to three words.
    const std::size_t n = rng() % 4 == 0 ? rng() % 3 : 1 + rng() % 20;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += pool[rng() % pool.size()];
    return s;
  };
  std::vector<std::string> labels(400);
  for (auto& l : labels) l = random_label();
  // Flips about half of the ASCII letters. search must still find the name, while search_min
  // compares the bytes as given.
  auto flip_case = [&](std::string s) {
    for (char& c : s)
      if (rng() % 2)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : (c >= 'A' && c <= 'Z' ? c + 32 : c));
    return s;
  };
  const char* prefixes[] = {"", "+.", "*.", "."};
  // ".sub.wide" lies below ".wide", so a parent can itself be a child of a wide node.
  const char* parents[] = {"", ".wide", ".sub.wide", ".x"};
  for (int round = 0; round < 12; ++round) {
    DomainTrie<std::uint32_t> building, sealed;
    ReferenceSet reference;
    std::vector<std::string> names;
    // a few hundred children under each parent in some rounds, a handful in others
    const std::size_t width = round % 3 == 0 ? 1 + rng() % 20 : 10 + rng() % 390;
    for (std::size_t i = 0; i < width; ++i) {
      std::string name = labels[rng() % labels.size()] + parents[rng() % std::size(parents)];
      // An empty label with the empty parent gives no name to store or to look up.
      if (name.empty()) continue;
      const std::string p = prefixes[rng() % 4] + name;
      const auto v = static_cast<std::uint32_t>(rng() % 1000);
      building.insert_lowercased(p, v);
      sealed.insert_lowercased(p, v);
      reference.insert(p, v);
      names.push_back(name);
    }
    sealed.seal();
    for (int q = 0; q < 3000; ++q) {
      std::string host;
      // In turn: a name used in a pattern, the same with one more label in front, one with changed
      // case, and a fresh label that is usually absent.
      switch (q % 4) {
        case 0:
          host = names[rng() % names.size()];
          break;
        case 1:
          host = labels[rng() % labels.size()] + "." + names[rng() % names.size()];
          break;
        case 2:
          host = flip_case(names[rng() % names.size()]);
          break;
        case 3:
          host = random_label() + parents[rng() % std::size(parents)];
          break;
      }
      if (host.empty()) continue;
      // Here both forms are compared with the reference directly, so an error they share would
      // also show.
      const auto want = reference.search(host);
      const auto* a = building.search(host);
      const auto* b = sealed.search(host);
      ASSERT_EQ(a ? std::optional(*a) : std::nullopt, want) << host;
      ASSERT_EQ(b ? std::optional(*b) : std::nullopt, want) << host;
      ASSERT_EQ(sealed.contains(host), want.has_value()) << host;
      const auto want_min = reference.search_min(host);  // no folding: capitals stay as they are
      ASSERT_EQ(building.search_min(host), want_min) << host;
      ASSERT_EQ(sealed.search_min(host), want_min) << host;
    }
  }
}

// The same labels under many wide parents: a label is found only under the
// parents that hold it.
TEST(DomainTrieProperty, SameLabelsUnderManyWideParents) {
  std::mt19937_64 rng(5101);
  DomainTrie<std::uint32_t> building, sealed;
  // Remembers which pairs were drawn; the random labels repeat within a parent.
  std::set<std::pair<int, int>> stored;
  for (int parent = 0; parent < 40; ++parent) {
    for (int n = 0; n < 60; ++n) {
      const int label = static_cast<int>(rng() % 100);
      const std::string p = fmt::format("l{}.p{}.com", label, parent);
      // The value names its own edge: parent 7 with label 12 stores 7012. A child returned from
      // another parent would therefore give the wrong number.
      building.insert_lowercased(p, static_cast<std::uint32_t>(parent * 1000 + label));
      sealed.insert_lowercased(p, static_cast<std::uint32_t>(parent * 1000 + label));
      stored.emplace(parent, label);
    }
  }
  sealed.seal();
  for (int parent = 0; parent < 40; ++parent) {
    for (int label = 0; label < 100; ++label) {
      // The capital L makes search fold the label before it is looked up.
      const std::string host = fmt::format("L{}.p{}.com", label, parent);
      const auto* v = sealed.search(host);
      // All 100 labels are tried under each parent, including those stored only under others, so a
      // lookup that mixed up parents would turn a miss into a hit.
      ASSERT_EQ(v != nullptr, stored.contains({parent, label})) << host;
      ASSERT_EQ(building.contains(host), v != nullptr) << host;
      if (v) {
        ASSERT_EQ(*v, static_cast<std::uint32_t>(parent * 1000 + label));
      }
      // Nothing matches without folding, as the stored labels begin with a small l.
      ASSERT_EQ(sealed.search_min(host), std::nullopt) << host;
    }
  }
}
