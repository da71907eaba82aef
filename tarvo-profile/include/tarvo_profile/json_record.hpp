#pragma once
// The one reader and writer of the program's JSON records (profiles, their
// nodes and settings, the small state files). A record is described once;
// reading and writing follow from the description, on both roads: JSON text
// (a repeated key is an error, the first fault in text order is reported with
// its line and column) and an already parsed `nlohmann::json` (keys in byte
// order, the last of two equal keys counts, no position).
//
//   struct Tun { bool enabled; std::string gateway; std::uint32_t mtu; std::optional<std::string> name; };
//   template <> struct json_record::Record<Tun> {
//     static constexpr std::string_view expecting = "the TUN settings";
//     static constexpr auto fields = std::make_tuple(
//         json_record::required("enabled", &Tun::enabled),
//         json_record::required("gateway", &Tun::gateway),
//         json_record::required("mtu", &Tun::mtu),             // "a 32-bit unsigned integer"
//         json_record::optional("name", &Tun::name));          // null or absent: nullopt
//   };
//   auto tun = json_record::read_text<Tun>(text);              // Result<Tun, ReadError>
//   auto tun2 = json_record::read_json<Tun>(parsed_json);      // a nlohmann::json
//   auto out = json_record::write(*tun);                       // Result<std::string, WriteError>
//   auto line = json_record::write(*tun, json_record::Layout::Compact);
//
// Fields, in declared order (also the order of writing and of the array form):
//   required(key, &T::m)             absent: "missing field `key`" (first in declared order)
//   optional(key, &T::opt)           std::optional member; null or absent is nullopt; the array
//                                    form must still give it (as null)
//   defaulted(key, &T::m, make)      absent (also at the end of the array form): make() (a
//                                    function or a lambda: [] { return 3u; }), or a
//                                    value-initialised member when make is omitted
//   ....object_only()                a defaulted field outside the array form
//   access(key, presence, get, set)  a field without a member of its own
// A record reads from an object (unknown keys skipped) or from an array of its
// values ("invalid length N, expected <expecting> with K elements"; a surplus
// value: "trailing characters" from text, "invalid length N, expected fewer
// elements in array" from a parsed value). Anything else: "invalid type: ..,
// expected <expecting>". A record whose description also says
//   static constexpr bool unique_keys = true;
// refuses from text any key given twice, an unknown one too ("duplicate field").
//
// Field types: bool ("a boolean"), std::string ("a string"), std::uint8_t to
// std::uint64_t ("an 8-bit unsigned integer" ..; out of range: "invalid value:
// integer `N`, .."), std::int64_t, double, float (any number, written
// shortest), std::optional<T>, std::vector<T> ("a sequence"),
// std::map<std::string, T> ("a map"), nlohmann::json (any value, kept as it
// stands; from text the last of two equal keys counts; include
// <nlohmann/json.hpp> to use it), records, enums and unions below, and any
// type with a `Codec<T>` of its own:
//   template <> struct json_record::Codec<When> {
//     static json_record::Read<When> read(json_record::Value v);   // v.invalid_type(..), v.custom(..)
//     static void write(json_record::Writer& w, const When& t);
//   };
//
// Enumerations written as their names; "x" and {"x": null} both read as x:
//   template <> struct json_record::Enum<RuleKind> {
//     static constexpr std::array<std::string_view, 2> names{"Domain", "Match"};  // in enum order
//   };
// Variants with content ({"subscription": {...}}) read through `read_variant`.
// Internally tagged unions ({"type": "vless", "uuid": ..}) are described by
// `Union<T>` (see there).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tarvo_profile/json_value.hpp>

namespace tarvo_profile::json_record {

template <class T>
struct Codec;  // how a field type is read and written
template <class T>
struct Record;  // a record's expectation text and fields
template <class T>
struct Enum;  // an enumeration's names, in the order of its values
template <class T>
struct Union;  // an internally tagged union

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  using record_type = T;
  using value_type = M;
  std::string_view key;
  Presence presence = Presence::Required;
  M T::*member = nullptr;
  M (*get)(const T&) = nullptr;
  void (*set)(T&, M&&) = nullptr;
  M (*make_default)() = nullptr;
  bool in_array = true;

  constexpr Field object_only() const {
    Field f = *this;
    f.presence = Presence::Defaulted;
    f.in_array = false;
    return f;
  }
  void assign(T& record, M&& value) const {
    if (member)
      record.*member = std::move(value);
    else
      set(record, std::move(value));
  }
  void assign_default(T& record) const { assign(record, make_default ? make_default() : M{}); }
  template <class Fn>
  void with_value(const T& record, Fn&& fn) const {
    if (member)
      fn(record.*member);
    else
      fn(get(record));
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, Presence::Required, member};
}
template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member) {
  return {key, Presence::Optional, member};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member, std::type_identity_t<M (*)()> make = nullptr) {
  return {key, Presence::Defaulted, member, nullptr, nullptr, make};
}
template <class T, class M>
constexpr Field<T, M> access(std::string_view key, Presence presence, M (*get)(const T&), void (*set)(T&, M&&)) {
  return {key, presence, nullptr, get, set};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the names a reader expected.
std::string expected_names(std::span<const std::string_view> names);
// "<expecting> with N element(s)".
std::string with_elements(std::string_view expecting, std::size_t count);

// Reads a value of any codec type; a value the text never finished is the
// syntax fault, whatever the codec.
template <class T>
Read<T> read_value(Value v) {
  if (auto ok = v.present(); !ok) return koru_common::fail(std::move(ok.error()));
  return Codec<T>::read(v);
}
template <class T>
void write_value(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// ---- scalars -------------------------------------------------------------

template <>
struct Codec<bool> {
  static Read<bool> read(Value v);
  static void write(Writer& w, bool value) { w.boolean(value); }
};
template <>
struct Codec<std::string> {
  static Read<std::string> read(Value v);
  static void write(Writer& w, const std::string& value) { w.string(value); }
};
template <>
struct Codec<double> {
  static Read<double> read(Value v);  // any JSON number; "a floating point number"
  static void write(Writer& w, double value) { w.number(value); }
};

// Any JSON number as the nearest 32-bit value ("a floating point number");
// written as its shortest round-trip text.
template <>
struct Codec<float> {
  static Read<float> read(Value v);
  static void write(Writer& w, float value) { w.number(value); }
};

// A signed 64-bit integer ("a 64-bit signed integer"): beyond its range
// "invalid value", a fraction or an exponent "invalid type".
template <>
struct Codec<std::int64_t> {
  static Read<std::int64_t> read(Value v);
  static void write(Writer& w, std::int64_t value) { w.number(value); }
};

// An unsigned integer up to `max`: negative or above, "invalid value"; a
// fraction, an exponent, beyond 64 bits or another type, "invalid type".
Read<std::uint64_t> read_unsigned(Value v, std::uint64_t max, std::string_view expecting);

template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr std::string_view expecting = sizeof(T) == 1   ? "an 8-bit unsigned integer"
                                                : sizeof(T) == 2 ? "a 16-bit unsigned integer"
                                                : sizeof(T) == 4 ? "a 32-bit unsigned integer"
                                                                 : "a 64-bit unsigned integer";
  static Read<T> read(Value v) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), expecting);
    if (!r) return koru_common::fail(std::move(r.error()));
    return static_cast<T>(*r);
  }
  static void write(Writer& w, T value) { w.number(static_cast<std::uint64_t>(value)); }
};

// Any JSON value as it stands.
template <>
struct Codec<nlohmann::json> {
  static Read<nlohmann::json> read(Value v);
  static void write(Writer& w, const nlohmann::json& value);
};

// ---- containers ----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Read<std::optional<T>> read(Value v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v);
    if (!r) return koru_common::fail(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(Writer& w, const std::optional<T>& value) {
    if (value)
      Codec<T>::write(w, *value);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Read<std::vector<T>> read(Value v) {
    if (!v.is_array()) return koru_common::fail(v.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    auto r = v.each([&](Value e) -> Read<void> {
      auto item = read_value<T>(e);
      if (!item) return koru_common::fail(std::move(item.error()));
      out.push_back(std::move(*item));
      return {};
    });
    if (!r) return koru_common::fail(std::move(r.error()));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& value) {
    w.begin_array();
    for (const T& item : value) Codec<T>::write(w, item);
    w.end_array();
  }
};

// A map keeps the last of two equal keys on both roads.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(Value v) {
    if (!v.is_object()) return koru_common::fail(v.invalid_type("a map"));
    std::map<std::string, T> out;
    auto r = v.each([&](Value m) -> Read<void> {
      auto item = read_value<T>(m);
      if (!item) return koru_common::fail(std::move(item.error()));
      out.insert_or_assign(std::string(m.key()), std::move(*item));
      return {};
    });
    if (!r) return koru_common::fail(std::move(r.error()));
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& value) {
    w.begin_object();
    for (const auto& [k, item] : value) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// ---- records -------------------------------------------------------------

namespace detail {

template <class Fields, class Fn, std::size_t... I>
constexpr void for_each_field(const Fields& fields, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), ...);
}
template <class Fields, class Fn>
constexpr void for_each_field(const Fields& fields, Fn&& fn) {
  for_each_field(fields, fn, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class F, class T>
Read<void> read_field(const F& field, T& out, Value v) {
  auto r = read_value<typename F::value_type>(v);
  if (!r) return koru_common::fail(std::move(r.error()));
  field.assign(out, std::move(*r));
  return {};
}

// The members of one object read into `out`: each known key once (a second
// one from text: "duplicate field"), unknown keys skipped, then the absent
// fields in declared order. `members` walks the members (all of an object, or
// those a union set aside); `end` is the container the end faults point at.
template <class T>
constexpr bool unique_keys() {
  if constexpr (requires { Record<T>::unique_keys; })
    return Record<T>::unique_keys;
  else
    return false;
}

template <class T, class Fields, class Walk>
Read<void> read_members(const Fields& fields, T& out, Walk&& members, Value end) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  std::array<bool, n> seen{};
  struct NoKeys {};
  // The keys no field took, kept only when each must come once.
  [[maybe_unused]] std::conditional_t<unique_keys<T>(), std::unordered_set<std::string_view>, NoKeys> unknown;
  auto walked = members([&](Value m) -> Read<void> {
    const std::string_view k = m.key();
    Read<void> result;
    bool known = false;
    for_each_field(fields, [&](auto index, const auto& field) {
      if (!result || k != field.key) return;
      known = true;
      if (seen[index]) {
        result = koru_common::fail(m.duplicate_field(field.key));
        return;
      }
      seen[index] = true;
      result = read_field(field, out, m);
    });
    if (!result) return result;
    if constexpr (unique_keys<T>())
      if (!known && m.road() == Road::Text && !unknown.insert(k).second)
        return koru_common::fail(m.duplicate_field(k));
    return m.complete();
  });
  if (!walked) return walked;
  Read<void> result;
  for_each_field(fields, [&](auto index, const auto& field) {
    if (!result || seen[index]) return;
    if (field.presence == Presence::Required)
      result = koru_common::fail(end.missing_field(field.key));
    else
      field.assign_default(out);  // an optional field: nullopt
  });
  return result;
}

// The array form: the fields outside `object_only` by position.
template <class T, class Fields>
Read<void> read_elements(const Fields& fields, T& out, Value array, std::string_view expecting) {
  std::size_t in_array = 0;
  for_each_field(fields, [&](auto, const auto& field) { in_array += field.in_array ? 1 : 0; });
  std::size_t given = 0;
  auto walked = array.each([&](Value e) -> Read<void> {
    if (given == in_array) {
      if (array.road() == Road::Text) return koru_common::fail(e.custom("trailing characters"));
      return koru_common::fail(array.invalid_length(array.size(), "fewer elements in array"));
    }
    std::size_t position = 0;
    Read<void> result;
    for_each_field(fields, [&](auto, const auto& field) {
      if (!field.in_array) return;
      if (position++ == given) result = read_field(field, out, e);
    });
    ++given;
    return result;
  });
  if (!walked) return walked;
  std::size_t position = 0;
  Read<void> result;
  for_each_field(fields, [&](auto, const auto& field) {
    if (!result) return;
    if (!field.in_array) {
      field.assign_default(out);
      return;
    }
    if (position++ < given) return;
    if (field.presence == Presence::Defaulted)
      field.assign_default(out);
    else
      result = koru_common::fail(array.invalid_length(position - 1, with_elements(expecting, in_array)));
  });
  return result;
}

template <class T>
void write_fields(Writer& w, const T& record, const auto& fields) {
  for_each_field(fields, [&](auto, const auto& field) {
    w.key(field.key);
    field.with_value(record, [&](const auto& value) { write_value(w, value); });
  });
}

}  // namespace detail

// A described record, read and written through its `Record<T>`. A record
// whose description stays in its own .cpp declares `Codec<T>` in its header
// and defines it with these two.
template <class T>
Read<T> read_record(Value v) {
  T out{};
  Read<void> r;
  if (v.is_object()) {
    r = detail::read_members(Record<T>::fields, out, [&](auto&& fn) { return v.each(fn); }, v);
  } else if (v.is_array()) {
    r = detail::read_elements(Record<T>::fields, out, v, Record<T>::expecting);
  } else {
    return koru_common::fail(v.invalid_type(Record<T>::expecting));
  }
  if (!r) return koru_common::fail(std::move(r.error()));
  return out;
}
template <class T>
void write_record(Writer& w, const T& record) {
  w.begin_object();
  detail::write_fields(w, record, Record<T>::fields);
  w.end_object();
}

template <class T>
concept Described = requires { Record<T>::fields; };

template <class T>
  requires Described<T>
struct Codec<T> {
  static Read<T> read(Value v) { return read_record<T>(v); }
  static void write(Writer& w, const T& record) { write_record(w, record); }
};

// ---- enumerations and variants -------------------------------------------

// An externally tagged variant: a name ("manual") or an object with one key
// ({"manual": null}, {"subscription": {...}}). `with_content[i]` tells whether
// variant i carries content, which `read_content(i, Value)` reads (from text
// any value; from a parsed value only an object, else "invalid type: ..,
// expected a variant with content"). A variant without content takes only
// null. Returns the variant's index.
Read<std::size_t> read_variant(Value v, std::span<const std::string_view> names,
                               std::span<const bool> with_content,
                               const std::function<Read<void>(std::size_t, Value)>& read_content);

template <class E>
concept Enumerated = requires { Enum<E>::names; };

template <class E>
  requires Enumerated<E>
struct Codec<E> {
  static Read<E> read(Value v) {
    static constexpr std::array<bool, Enum<E>::names.size()> none{};
    auto r = read_variant(v, Enum<E>::names, none, {});
    if (!r) return koru_common::fail(std::move(r.error()));
    return static_cast<E>(*r);
  }
  static void write(Writer& w, E value) { w.string(Enum<E>::names[static_cast<std::size_t>(value)]); }
};

// ---- internally tagged unions --------------------------------------------
//
//   template <> struct json_record::Union<Creds> {
//     static constexpr std::string_view expecting = "Creds";   // neither null, object nor array
//     static constexpr std::string_view tag = "type";
//     static constexpr auto variants = std::make_tuple(
//         json_record::variant<Creds>("none", "the None credentials"),
//         json_record::variant<Creds>("trojan", "the Trojan credentials",
//                                     json_record::required("password", &Creds::password)));
//     static std::size_t index(const Creds& c);           // which variant a value is
//     static void set_index(Creds& c, std::size_t index);
//   };
//
// Object form, first pass: the tag is read where it stands ("invalid type:
// .., expected variant identifier", "unknown variant"), a second tag from
// text is a duplicate, no tag "missing field `type`"; the other members are
// set aside. Second pass: the set-aside members as the variant's fields.
// Array form: the tag, then the fields by position; too many: "invalid
// length N, expected K elements in sequence".

template <class T, class... F>
struct Variant {
  std::string_view name;
  std::string_view expecting;
  std::tuple<F...> fields;
};
template <class T, class... F>
constexpr Variant<T, F...> variant(std::string_view name, std::string_view expecting, F... fields) {
  return {name, expecting, std::tuple<F...>(fields...)};
}

namespace detail {

// Reads a union's tag value: its index among `names`.
Read<std::size_t> read_tag(Value v, std::span<const std::string_view> names);
std::string elements_in_sequence(std::size_t count);

template <class U, std::size_t N>
constexpr std::array<std::string_view, N> variant_names() {
  std::array<std::string_view, N> out{};
  for_each_field(U::variants, [&](auto i, const auto& v) { out[i] = v.name; });
  return out;
}

}  // namespace detail

namespace detail {

template <class T>
struct UnionReader {
  using U = Union<T>;
  static constexpr std::size_t count = std::tuple_size_v<decltype(U::variants)>;
  static constexpr std::array<std::string_view, count> names = variant_names<U, count>();

  static Read<T> read_object(Value v) {
    std::optional<std::size_t> index;
    std::vector<Value> rest;
    auto first = v.each([&](Value m) -> Read<void> {
      if (m.key() != U::tag) {
        rest.push_back(m);
        return {};
      }
      if (index && m.road() == Road::Text) return koru_common::fail(m.duplicate_field(U::tag));
      if (auto ok = m.complete(); !ok) return ok;
      auto tag = read_tag(m, names);
      if (!tag) return koru_common::fail(std::move(tag.error()));
      index = *tag;
      return {};
    });
    if (!first) return koru_common::fail(std::move(first.error()));
    if (!index) return koru_common::fail(v.missing_field(U::tag));
    T out{};
    U::set_index(out, *index);
    Read<void> r;
    for_each_field(U::variants, [&](auto i, const auto& variant) {
      if (i != *index) return;
      auto walk = [&](auto&& fn) -> Read<void> {
        for (Value m : rest)
          if (auto step = fn(m); !step) return step;
        return {};
      };
      r = read_members(variant.fields, out, walk, v);
    });
    if (!r) return koru_common::fail(std::move(r.error()));
    return out;
  }

  static Read<T> read_array(Value v) {
    Value first = v.first_child();
    if (!first.valid()) {
      if (auto ok = v.complete(); !ok) return koru_common::fail(std::move(ok.error()));
      return koru_common::fail(v.missing_field(U::tag));
    }
    auto tag = read_tag(first, names);
    if (!tag) return koru_common::fail(std::move(tag.error()));
    if (auto ok = v.complete(); !ok) return koru_common::fail(std::move(ok.error()));
    T out{};
    U::set_index(out, *tag);
    const std::size_t given = v.size() - 1;
    Read<void> r;
    for_each_field(U::variants, [&](auto i, const auto& variant) {
      if (i != *tag) return;
      constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(variant.fields)>>;
      std::size_t position = 0;
      Value e = first.next_sibling();
      for_each_field(variant.fields, [&](auto, const auto& field) {
        if (!r) return;
        if (position++ < given) {
          r = read_field(field, out, e);
          e = e.next_sibling();
        } else if (field.presence == Presence::Defaulted) {
          field.assign_default(out);
        } else {
          r = koru_common::fail(v.invalid_length(given, with_elements(variant.expecting, n)));
        }
      });
      if (r && given > n) r = koru_common::fail(v.invalid_length(given, elements_in_sequence(n)));
    });
    if (!r) return koru_common::fail(std::move(r.error()));
    return out;
  }
};

}  // namespace detail

template <class T>
Read<T> read_union(Value v) {
  if (v.is_object()) return detail::UnionReader<T>::read_object(v);
  if (v.is_array()) return detail::UnionReader<T>::read_array(v);
  return koru_common::fail(v.invalid_type(Union<T>::expecting));
}
template <class T>
void write_union(Writer& w, const T& value) {
  using U = Union<T>;
  const std::size_t index = U::index(value);
  w.begin_object();
  w.key(U::tag);
  w.string(detail::UnionReader<T>::names[index]);
  detail::for_each_field(U::variants, [&](auto i, const auto& variant) {
    if (i == index) detail::write_fields(w, value, variant.fields);
  });
  w.end_object();
}

template <class T>
concept Tagged = requires { Union<T>::variants; };

template <class T>
  requires Tagged<T>
struct Codec<T> {
  static Read<T> read(Value v) { return read_union<T>(v); }
  static void write(Writer& w, const T& value) { write_union(w, value); }
};

// ---- whole documents -----------------------------------------------------

// A document already at hand (parsed first to look at its form).
template <class T>
koru_common::Result<T, ReadError> read(const Document& doc) {
  return doc.read_root<T>([](Value v) { return read_value<T>(v); });
}
template <class T>
koru_common::Result<T, ReadError> read_text(std::string_view text) {
  return read<T>(Document::parse_text(text));
}
template <class T>
koru_common::Result<T, ReadError> read_json(const nlohmann::json& value) {
  return read<T>(Document::from_parsed(value));
}
template <class T>
koru_common::Result<std::string, WriteError> write(const T& value, Layout layout = Layout::Indented) {
  Writer w(layout);
  write_value(w, value);
  return std::move(w).finish();
}

}  // namespace tarvo_profile::json_record
