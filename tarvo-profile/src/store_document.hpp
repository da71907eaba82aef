#pragma once
// The store document's text from any table of profiles and of remembered
// nodes, in the document's key order: the store saves its tables through
// this without copying them into a StoreState first.

#include <array>
#include <optional>
#include <string>

#include <koru_common/result.hpp>

#include "tarvo_profile/json_record.hpp"
#include "tarvo_profile/key_provider.hpp"
#include "tarvo_profile/profile.hpp"
#include "tarvo_profile/store_error.hpp"

namespace tarvo_profile::store_document {

// A file's content in three parts (the envelope's text around its
// ciphertext, or the document alone), written one after the other.
struct FileText {
  std::string head;
  std::string body;
  std::string_view tail;

  std::array<std::string_view, 3> parts() const noexcept { return {head, body, tail}; }
  std::string joined() && {
    if (head.empty() && tail.empty()) return std::move(body);
    return head + body + std::string(tail);
  }
};

// The file content for a document: the document itself without a key, else
// its envelope's text.
koru_common::Result<FileText, StoreError> seal(std::string document, const KeyProvider* key);

// `profiles` yields `const Profile&` (or pairs whose second is one);
// `active_nodes` yields (profile id, node id) pairs.
template <class Profiles, class ActiveNodes, class ProfileOf>
koru_common::Result<std::string, StoreError> text(const Profiles& profiles, ProfileOf&& profile_of,
                                                  const std::optional<std::string>& active_profile_id,
                                                  const ActiveNodes& active_nodes) {
  json_record::Writer w;
  w.begin_object();
  w.key("schema_version");
  w.number(static_cast<std::uint64_t>(1));
  w.key("profiles");
  w.begin_array();
  for (const auto& entry : profiles) json_record::write_value(w, profile_of(entry));
  w.end_array();
  w.key("active_profile_id");
  json_record::write_value(w, active_profile_id);
  w.key("active_nodes");
  w.begin_object();
  for (const auto& [profile, node] : active_nodes) {
    w.key(profile);
    w.string(node);
  }
  w.end_object();
  w.end_object();
  auto out = std::move(w).finish();
  if (!out) return koru_common::fail(StoreError::of(StoreError::Kind::AtomicWrite, std::move(out.error().message)));
  return std::move(*out);
}

}  // namespace tarvo_profile::store_document
