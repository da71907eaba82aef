#include "tarvo_engine/adapter.hpp"

#include <array>

namespace tarvo_engine::adapter {

namespace {

// Key words compared with '-' and '_' removed and in lower case.
constexpr std::array<std::string_view, 13> kSecretKeys = {
    "password",   "passwd",       "secret",  "token", "apikey",    "psk",         "uuid",
    "privatekey", "presharedkey", "authstr", "auth",  "accesskey", "obfspassword"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether the key word ends with one of the secret keys ("proxy-password",
// "x-api-key", "obfs_password").
bool secret_key(std::string_view key) {
  std::string folded;
  for (char c : key)
    if (c != '-' && c != '_') folded.push_back(lower(c));
  for (std::string_view k : kSecretKeys)
    if (folded.size() >= k.size() && folded.compare(folded.size() - k.size(), k.size(), k) == 0) return true;
  return false;
}

bool value_end(char c, char quote) {
  if (quote) return c == quote;
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';' || c == '&' || c == '}' ||
         c == ']' || c == ')' || c == '"' || c == '\'';
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view key = text.substr(i, end - i);
    out.append(key);
    i = end;
    if (!secret_key(key)) continue;
    // Optional closing quote of a JSON key, blanks, then ':' or '='.
    std::size_t j = i;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    char quote = 0;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) quote = text[j++];
    std::size_t v = j;
    while (v < text.size() && !value_end(text[v], quote)) ++v;
    if (v == j) continue;  // nothing to hide
    out.append(text.substr(i, j - i));
    out.append("***");
    i = v;
  }
  return out;
}

}  // namespace tarvo_engine::adapter
