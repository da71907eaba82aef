// The readers of scalars, names, variants and free JSON values that every
// record shares.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include <tarvo_profile/json_record.hpp>

namespace tarvo_profile::json_record {

using Kind = Value::Kind;

// Three names a, b and c give "one of `a`, `b`, `c`"; two are joined with "or".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  // Zero takes the plural as well: "0 elements".
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

Read<bool> Codec<bool>::read(Value v) {
  if (v.kind() != Kind::Bool) return koru_common::fail(v.invalid_type("a boolean"));
  return v.boolean();
}

Read<std::string> Codec<std::string>::read(Value v) {
  if (!v.is_string()) return koru_common::fail(v.invalid_type("a string"));
  return std::string(v.string());
}

Read<double> Codec<double>::read(Value v) {
  switch (v.kind()) {
    case Kind::Float: return v.float_value();
    // Whole numbers are accepted where a float is expected; above 2^53 the conversion may round.
    case Kind::Unsigned: return static_cast<double>(v.unsigned_value());
    case Kind::Signed: return static_cast<double>(v.signed_value());
    default: return koru_common::fail(v.invalid_type("a floating point number"));
  }
}

Read<float> Codec<float>::read(Value v) {
  auto wide = Codec<double>::read(v);
  if (!wide) return koru_common::fail(std::move(wide.error()));
  return static_cast<float>(*wide);
}

Read<std::int64_t> Codec<std::int64_t>::read(Value v) {
  constexpr std::string_view expecting = "a 64-bit signed integer";
  // Documents keep negative numbers as Signed and the rest as Unsigned, so both kinds have to be
  // accepted here.
  if (v.kind() == Kind::Signed) return v.signed_value();
  if (v.kind() == Kind::Unsigned) {
    // Compared before the cast: 9223372036854775807 passes, one more is an invalid value rather
    // than an invalid type.
    if (v.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return koru_common::fail(v.invalid_value(expecting));
    return static_cast<std::int64_t>(v.unsigned_value());
  }
  return koru_common::fail(v.invalid_type(expecting));
}

// Takes the upper limit from the caller, so one reader can serve several widths. With a `max` of
// 255, both 256 and -1 are invalid values, while a string or 1.0 is an invalid type.
Read<std::uint64_t> read_unsigned(Value v, std::uint64_t max, std::string_view expecting) {
  if (v.kind() == Kind::Unsigned) {
    if (v.unsigned_value() > max) return koru_common::fail(v.invalid_value(expecting));
    return v.unsigned_value();
  }
  if (v.kind() == Kind::Signed) return koru_common::fail(v.invalid_value(expecting));
  return koru_common::fail(v.invalid_type(expecting));
}

namespace {

// Containers a free value may nest: deeper ones are refused rather than read
// by a recursion without end.
constexpr std::size_t kMaxDepth = 128;

// `depth` is the number of containers around `v`; the outermost value has 0.
Read<nlohmann::json> read_any(Value v, std::size_t depth) {
  if (auto ok = v.present(); !ok) return koru_common::fail(std::move(ok.error()));
  switch (v.kind()) {
    case Kind::Null:
      return nlohmann::json();
    case Kind::Bool:
      return nlohmann::json(v.boolean());
    case Kind::Unsigned:
      return nlohmann::json(v.unsigned_value());
    case Kind::Signed:
      return nlohmann::json(v.signed_value());
    case Kind::Float:
      return nlohmann::json(v.float_value());
    case Kind::String:
      return nlohmann::json(std::string(v.string()));
    case Kind::Array:
    case Kind::Object:
      break;
    case Kind::Cut:
      // present() has already turned this kind away; the case completes the switch.
      return koru_common::fail(v.invalid_type("a JSON value"));
  }
  // Tested after the scalars have returned, so 128 nested containers may still hold a scalar, and
  // the 129th container is refused.
  if (depth == kMaxDepth) return koru_common::fail(v.custom("recursion limit exceeded"));
  const bool object = v.is_object();
  nlohmann::json out = object ? nlohmann::json::object() : nlohmann::json::array();
  auto r = v.each([&](Value c) -> Read<void> {
    auto item = read_any(c, depth + 1);
    if (!item) return koru_common::fail(std::move(item.error()));
    // A key that occurs twice keeps its later value, because the assignment replaces the earlier
    // one.
    if (object)
      out[std::string(c.key())] = std::move(*item);
    else
      out.push_back(std::move(*item));
    return {};
  });
  if (!r) return koru_common::fail(std::move(r.error()));
  return out;
}

}  // namespace

Read<nlohmann::json> Codec<nlohmann::json>::read(Value v) { return read_any(v, 0); }

// Written without recursion: a value built in memory may nest as deep as it likes.
void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& value) {
  // A container whose beginning is written and whose end is not, with the element to write next.
  // It points into `value`, which must stay unchanged during the write.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  // Writes a scalar whole, but merely begins a container and pushes it for the loop below. For
  // {"a":[1]} the calls are begin object, key, begin array, 1, end array, end object.
  const auto put = [&](const nlohmann::json& j) {
    switch (j.type()) {
      case nlohmann::json::value_t::object:
        w.begin_object();
        open.push_back({&j, j.cbegin()});
        return;
      case nlohmann::json::value_t::array:
        w.begin_array();
        open.push_back({&j, j.cbegin()});
        return;
      case nlohmann::json::value_t::boolean:
        w.boolean(j.get<bool>());
        return;
      case nlohmann::json::value_t::number_integer:
        w.number(j.get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        w.number(j.get<std::uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        w.number(j.get<double>());
        return;
      case nlohmann::json::value_t::string:
        w.string(j.get_ref<const std::string&>());
        return;
      case nlohmann::json::value_t::null:
      // Discarded and binary values have no JSON form and are written as null.
      case nlohmann::json::value_t::discarded:
      case nlohmann::json::value_t::binary:
        w.null();
        return;
    }
  };
  put(value);
  while (!open.empty()) {
    Open& top = open.back();
    // An empty container arrives here on its first turn and is closed at once.
    if (top.next == top.container->cend()) {
      if (top.container->is_object())
        w.end_object();
      else
        w.end_array();
      open.pop_back();
      continue;
    }
    // Advanced while `top` is still valid, so the container goes on with its next element once
    // this one is finished.
    const auto item = top.next++;
    if (top.container->is_object()) w.key(item.key());
    put(*item);  // may grow `open`: `top` is not used after this
  }
}

namespace {
// Gives the position in `names`, which callers use as the variant's identity; the order of the
// names therefore matters.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}
}  // namespace

namespace detail {

Read<std::size_t> read_tag(Value v, std::span<const std::string_view> names) {
  if (!v.is_string()) return koru_common::fail(v.invalid_type("variant identifier"));
  const auto index = find_name(names, v.string());
  if (!index) return koru_common::fail(v.unknown_variant(v.string(), expected_names(names)));
  return *index;
}

std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

}  // namespace detail

// Accepts a bare name for a variant without content, or an object whose single key is the name.
// With names off and tcp, where just tcp has content, "off" and {"off":null} give 0, {"tcp":{}}
// hands the inner object to `read_content` and gives 1, and a bare "tcp" is refused.
Read<std::size_t> read_variant(Value v, std::span<const std::string_view> names,
                               std::span<const bool> with_content,
                               const std::function<Read<void>(std::size_t, Value)>& read_content) {
  // The two roads differ in their messages and in when a surplus key is noticed.
  const bool text = v.road() == Road::Text;
  if (v.is_string()) {
    const auto index = find_name(names, v.string());
    if (!index) return koru_common::fail(v.unknown_variant(v.string(), expected_names(names)));
    if (with_content[*index])
      return koru_common::fail(v.invalid_type("a variant without content", "a variant with content"));
    return *index;
  }
  if (!v.is_object()) {
    if (text) return koru_common::fail(v.custom("expected a variant name or an object"));
    return koru_common::fail(v.invalid_type("string or map"));
  }
  // A parsed value is complete, so its size can be judged up front. On the text road a second key
  // is reported after the first member has been read, which keeps faults in the order of the text.
  if (!text && v.size() != 1) return koru_common::fail(v.invalid_value("map", "map with a single key"));
  const Value m = v.first_child();
  if (!m.valid()) {
    // Without members the object is either empty or broken off after its brace; the syntax fault
    // takes precedence.
    if (auto ok = v.complete(); !ok) return koru_common::fail(std::move(ok.error()));
    return koru_common::fail(v.custom_at_end("expected a variant name"));
  }
  const auto index = find_name(names, m.key());
  if (!index) return koru_common::fail(m.custom_at_key(fmt::format("unknown variant `{}`, expected {}", m.key(),
                                                                   expected_names(names))));
  // The text may have ended between the key and its value.
  if (auto ok = m.present(); !ok) return koru_common::fail(std::move(ok.error()));
  if (with_content[*index]) {
    if (!text && !m.is_object()) return koru_common::fail(m.invalid_type("a variant with content"));
    if (auto r = read_content(*index, m); !r) return koru_common::fail(std::move(r.error()));
  } else if (!m.is_null()) {
    return koru_common::fail(m.invalid_type("null"));
  }
  // Reached with a surplus key on the text road alone, as the size check above covers the other.
  if (const Value extra = m.next_sibling(); extra.valid())
    return koru_common::fail(extra.custom_at_key("expected `}`"));
  // Comes last, so that a fault in the content is reported before a break in the text behind it.
  if (auto ok = v.complete(); !ok) return koru_common::fail(std::move(ok.error()));
  return *index;
}

}  // namespace tarvo_profile::json_record
