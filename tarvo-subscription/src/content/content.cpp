// A subscription body: format detection, one Base64 unwrap, then the share
// link pass or a document reader.

#include <algorithm>

#include <nlohmann/json.hpp>

#include <koru_common/unicode_text.hpp>

#include "tarvo_subscription/content.hpp"
#include "tarvo_subscription/proxy_lists.hpp"

namespace tarvo_subscription {
namespace {

namespace ut = koru_common::unicode_text;

// Turns a body into nodes and issues, both gathered in one ParseOutput. parse_subscription_content
// asks detect_content_format for a verdict, and after a successful Base64 unwrap asks again about
// the decoded text. The last verdict picks the path: read_document runs the YAML or JSON reader,
// while read_links takes everything else line by line, including text nobody recognised.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Loops because several marks may stand in a row. The result is a view into the caller's text.
std::string_view without_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

bool base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

ContentFormat json_verdict(std::string_view text) {
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.empty()) return ContentFormat::Unrecognised;
  if (value.contains("outbounds")) return ContentFormat::JsonOutbounds;
  // JSON in this shape goes to the YAML reader, as its flow syntax covers JSON objects. With both
  // keys present, "outbounds" has already won.
  if (value.contains("proxies")) return ContentFormat::YamlProxies;
  return ContentFormat::Unrecognised;
}

bool has_link_line(std::string_view text) {
  static constexpr std::string_view kSchemes[] = {"vless://", "vmess://", "trojan://", "ss://", "hysteria2://", "hy2://",
                                                  "anytls://"};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = ut::trim(line);
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    for (const std::string_view scheme : kSchemes)
      if (line.starts_with(scheme)) return true;
  }
  return false;
}

// Every CR, U+200B and U+FEFF becomes a line feed.
std::string link_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
    } else if (text.substr(i, 3) == "\xE2\x80\x8B" || text.substr(i, 3) == kBom) {
      out.push_back('\n');
      // With the loop's own step this passes all three bytes of the mark. Near the end substr
      // returns fewer than three bytes, which simply fail to match.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void read_links(std::string_view text, ParseOutput& out) {
  const std::string lines = link_lines(text);
  std::size_t number = 0;
  std::size_t start = 0;
  const std::string_view all(lines);
  // Line feeds plus one is an upper bound on the lines, so the vector does not regrow while links
  // are added.
  out.nodes.reserve(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1);
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = ut::trim(all.substr(start, end - start));
    start = end + 1;
    // Counted before the skip below, so blank and comment lines take a number too: a refused link
    // after two of them reports 2.
    const std::size_t this_line = number++;
    if (line.empty() || line.starts_with('#')) continue;
    auto node = parse_share_link(line);
    if (node) {
      out.nodes.push_back(std::move(*node));
      continue;
    }
    const std::size_t hash = line.find('#');
    out.issues.push_back({hash == std::string_view::npos ? std::string("node") : percent_decode_lossy(line.substr(hash + 1)),
                          node.error().message(), this_line});
  }
}

// A document reader's nodes and the entries it left out, or its one fault.
template <class Reader>
void read_document(Reader reader, std::string_view text, std::string_view source, ParseOutput& out) {
  // Kept apart from out until the reader succeeds: on a document-wide fault, entries noted so far
  // are dropped and only the fault is reported.
  std::vector<ParseIssue> skipped;
  auto nodes = reader(text, &skipped);
  if (nodes) {
    out.nodes = std::move(*nodes);
    out.issues = std::move(skipped);
  } else {
    out.issues.push_back({std::string(source), nodes.error().message(), 0});
  }
}

}  // namespace

ContentFormat detect_content_format(std::string_view text) {
  text = ut::trim(without_boms(text));
  if (text.empty()) return ContentFormat::Unrecognised;
  if (text.starts_with('{')) return json_verdict(text);
  // Only a key at the very start of a line counts; an indented "proxies:" does not match.
  if (text.starts_with("proxies:") || text.find("\nproxies:") != std::string_view::npos)
    return ContentFormat::YamlProxies;
  if (has_link_line(text)) return ContentFormat::ShareLinks;
  // Line breaks and padding count towards the 20 characters. A shorter text, even one made of
  // Base64 letters only, ends as Unrecognised.
  if (text.size() >= 20 && std::all_of(text.begin(), text.end(), base64_letter)) return ContentFormat::Base64;
  return ContentFormat::Unrecognised;
}

ParseOutput parse_subscription_content(std::string_view text) {
  ParseOutput out;
  std::string_view working = without_boms(text);
  ContentFormat format = detect_content_format(working);
  // Declared out here because working may become a view into it and is read by the switch below.
  std::string decoded;
  if (format == ContentFormat::Base64) {
    if (auto bytes = decode_base64_lenient(working)) {
      decoded.assign(bytes->begin(), bytes->end());
      if (ut::is_utf8(decoded)) {
        working = decoded;
        // The new verdict may be Base64 again, but there is no second unwrap.
        format = detect_content_format(working);
      }
    }
  }
  switch (format) {
    case ContentFormat::Base64:
      // Reached when decoding failed, when the bytes were not UTF-8, or when the decoded text
      // looked like Base64 itself.
      out.issues.push_back({"subscription", "invalid base64 payload", 0});
      break;
    case ContentFormat::YamlProxies:
      read_document(parse_yaml_proxies, working, kYamlSource, out);
      break;
    case ContentFormat::JsonOutbounds:
      read_document(parse_json_outbounds, working, kJsonSource, out);
      break;
    case ContentFormat::ShareLinks:
    case ContentFormat::Unrecognised:
      read_links(working, out);
      break;
  }
  return out;
}

}  // namespace tarvo_subscription
