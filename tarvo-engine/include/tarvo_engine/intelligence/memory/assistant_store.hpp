/*
 * Defines plain value types for messages and feedback, and the tables that tie their members to
 * JSON keys and words. AssistantStore is the form held in memory, with the path it belongs to;
 * AssistantState is the form in the file, with a schema version in place of the path. The
 * specialisations in the second namespace describe AssistantState and everything nested in it, so
 * a member added to a type above also needs its entry below.
 */
#pragma once
// The assistant state: the messages the assistant addresses to the user and
// the user's feedback on them, as loaded from the assistant state file.
// Loading is all or nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_engine/intelligence/memory/state_file.hpp"

namespace tarvo_engine::intelligence {

// The numeric values follow the order written here, from 0, and the word tables further down rely
// on that order.
enum class MessageSeverity : std::uint8_t { Info, Notice, Warning, Critical };
enum class MessageCategory : std::uint8_t { NetworkHealth, Performance, Stability, Optimization, Preference };
enum class FeedbackKind : std::uint8_t { Helpful, NotHelpful, Later, Dismiss };

struct ExplanationItem {
  std::string factor;
  std::string value;
  std::string impact;
  friend bool operator==(const ExplanationItem&, const ExplanationItem&) = default;
};

// Equality compares every member, including the optional confidence as a float: two messages that
// both hold NaN there are unequal, even when one is a copy of the other.
struct AssistantMessage {
  std::string id;
  std::string title;
  std::string summary;
  std::string detail;
  MessageSeverity severity = MessageSeverity::Info;
  std::optional<float> confidence;
  MessageCategory category = MessageCategory::NetworkHealth;
  Time created_at;
  std::optional<std::string> related_recommendation_id;
  std::optional<std::string> related_action_id;
  std::vector<ExplanationItem> explanation;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

// A default-built record already counts as Helpful, so set the feedback explicitly. The message is
// referred to by its id text alone; nothing in this type ties it to a message that is present.
struct AssistantFeedbackRecord {
  std::string id;
  std::string message_id;
  FeedbackKind feedback = FeedbackKind::Helpful;
  std::optional<MessageCategory> category;
  Time created_at;
  friend bool operator==(const AssistantFeedbackRecord&, const AssistantFeedbackRecord&) = default;
};

// The assistant state file.
struct AssistantState {
  std::uint32_t schema_version = 1;
  std::vector<AssistantMessage> messages;
  std::vector<AssistantFeedbackRecord> feedback;
  friend bool operator==(const AssistantState&, const AssistantState&) = default;
};

struct AssistantStore {
  std::vector<AssistantMessage> messages;
  std::vector<AssistantFeedbackRecord> feedback;
  // Takes part in equality, so two stores with the same messages and feedback but different paths
  // are unequal.
  std::optional<std::filesystem::path> path;

  // Without a path, or with any problem in the file: no messages and no
  // feedback; the file is never touched. Records are kept as read, in file
  // order, duplicates included.
  static AssistantStore load(std::optional<std::filesystem::path> path);
  // Writes messages and feedback by the common save (version 1).
  void save() const;

  friend bool operator==(const AssistantStore&, const AssistantStore&) = default;
};

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

// Words pair with enumerators by position: Warning is 2 and names[2] is "warning". Insert or
// reorder in both places together. The array size is written out, so a size raised without a new
// word still compiles and leaves an empty one at the end.
template <>
struct Enum<tarvo_engine::intelligence::MessageSeverity> {
  static constexpr std::array<std::string_view, 4> names{"info", "notice", "warning", "critical"};
};
template <>
struct Enum<tarvo_engine::intelligence::MessageCategory> {
  static constexpr std::array<std::string_view, 5> names{"network_health", "performance", "stability",
                                                         "optimization", "preference"};
};
template <>
struct Enum<tarvo_engine::intelligence::FeedbackKind> {
  static constexpr std::array<std::string_view, 4> names{"helpful", "not_helpful", "later", "dismiss"};
};

template <>
struct Record<tarvo_engine::intelligence::ExplanationItem> {
  using T = tarvo_engine::intelligence::ExplanationItem;
  static constexpr std::string_view expecting = "an explanation item";
  static constexpr auto fields = std::make_tuple(required("factor", &T::factor), required("value", &T::value),
                                                 required("impact", &T::impact));
};

// The optional entries are exactly the std::optional members. The explanation is a required one,
// although its list may be empty. Keys are separate literals, so renaming a member leaves the file
// format unchanged, while changing a key affects files already written.
template <>
struct Record<tarvo_engine::intelligence::AssistantMessage> {
  using T = tarvo_engine::intelligence::AssistantMessage;
  static constexpr std::string_view expecting = "an assistant message";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("title", &T::title), required("summary", &T::summary),
      required("detail", &T::detail), required("severity", &T::severity),
      optional("confidence", &T::confidence), required("category", &T::category),
      required("created_at", &T::created_at),
      optional("related_recommendation_id", &T::related_recommendation_id),
      optional("related_action_id", &T::related_action_id), required("explanation", &T::explanation));
};

template <>
struct Record<tarvo_engine::intelligence::AssistantFeedbackRecord> {
  using T = tarvo_engine::intelligence::AssistantFeedbackRecord;
  static constexpr std::string_view expecting = "an assistant feedback record";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("message_id", &T::message_id), required("feedback", &T::feedback),
      optional("category", &T::category), required("created_at", &T::created_at));
};

// Outermost record, reaching the others through its two lists. As loading is all or nothing, one
// bad message costs the feedback as well.
template <>
struct Record<tarvo_engine::intelligence::AssistantState> {
  using T = tarvo_engine::intelligence::AssistantState;
  static constexpr std::string_view expecting = "the assistant state";
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &T::schema_version), required("messages", &T::messages),
                      required("feedback", &T::feedback));
};

}  // namespace tarvo_profile::json_record
