#pragma once
// The subscription update: fetch a subscription URL with retries and limits,
// never from a local or private address, and turn its body into validated,
// de-duplicated nodes. Nothing is stored here; the caller keeps the outcome.
// A network failure is tried three times; a refusal (a redirect the policy
// refuses, a client that cannot be built) ends the update at once. Each
// failure's text names its cause.
//
//   SubscriptionManager manager(std::nullopt);               // agent "Tarvo/0.1.0"
//   auto outcome = co_await manager.update(url, {}, {}, {});
//   if (!outcome) page(outcome.error().fmt());               // e.g. "HTTP 404"
//
// Every connection the fetch opens (first request, each redirect hop, each
// retry) checks the address it actually connects to against the address
// policy, so a name that changes its answer between the check and the
// connect is refused too. Through a proxy from the environment the target
// is judged by its name and literal only, and the proxy's own address is
// not judged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_node/node.hpp>
#include <tarvo_runtime/http_client.hpp>

#include "tarvo_subscription/address_policy.hpp"
#include "tarvo_subscription/content.hpp"

namespace tarvo_subscription {

inline constexpr std::uint64_t kMaxSubscriptionBody = 10485760;  // 10 MiB
inline constexpr std::string_view kDefaultUserAgent = "Tarvo/0.1.0";

class SubscriptionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,
    BlockedUrl,
    Network,
    Timeout,
    HttpStatus,
    TooLarge,
    InProgress,
    EmptyResponse,
    NoNodes,
    Storage,
  };

  static SubscriptionError invalid_url(std::string detail) { return {Kind::InvalidUrl, std::move(detail)}; }
  static SubscriptionError blocked_url(std::string host) { return {Kind::BlockedUrl, std::move(host)}; }
  static SubscriptionError network(std::string detail) { return {Kind::Network, std::move(detail)}; }
  static SubscriptionError timeout(std::uint64_t seconds) { return {Kind::Timeout, {}, seconds}; }
  static SubscriptionError http_status(std::uint16_t code) { return {Kind::HttpStatus, {}, code}; }
  static SubscriptionError too_large() { return {Kind::TooLarge}; }
  static SubscriptionError in_progress() { return {Kind::InProgress}; }
  static SubscriptionError empty_response() { return {Kind::EmptyResponse}; }
  // `left_out`: what the readers left out and why, shown after the text.
  static SubscriptionError no_nodes(std::string left_out = {}) { return {Kind::NoNodes, std::move(left_out)}; }
  static SubscriptionError storage(std::string detail) { return {Kind::Storage, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  // The text, host or detail of the cases that carry one.
  const std::string& detail() const noexcept { return detail_; }
  // Timeout: the seconds; HttpStatus: the status code.
  std::uint64_t number() const noexcept { return number_; }

  // The display text: "invalid URL: {}", "blocked URL (local/private
  // address): {}", "network error: {}", "timeout after {}s", "HTTP {}",
  // "response too large (>10485760 bytes)", "update already in progress",
  // "empty response", "no supported nodes found" (then "; left out: {name}
  // ({why}), ..." when entries were left out), "storage error: {}".
  std::string fmt() const;
  friend bool operator==(const SubscriptionError&, const SubscriptionError&) = default;

 private:
  SubscriptionError(Kind kind, std::string detail = {}, std::uint64_t number = 0)
      : kind_(kind), detail_(std::move(detail)), number_(number) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t number_ = 0;
};

template <class T>
using SubscriptionResult = koru_common::Result<T, SubscriptionError>;

struct UpdateOutcome {
  std::vector<tarvo_node::Node> nodes;  // empty when not_modified
  bool not_modified = false;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> userinfo;  // "subscription-userinfo", unchanged
  std::string content_hash;             // sha256_hex of the body text; empty after 304
  // What the readers left out, then what the node validation refused, each
  // with why (duplicates are not listed); empty when not_modified.
  std::vector<ParseIssue> skipped;
};

// What the update needs of the content readers: the nodes of a body text
// (what they left out added to `skipped`) and the removal of duplicates
// (first of each fingerprint kept, order kept).
struct ContentReaders {
  std::function<std::vector<tarvo_node::Node>(std::string_view text, std::vector<ParseIssue>& skipped)> parse;
  std::function<std::vector<tarvo_node::Node>(std::vector<tarvo_node::Node> nodes)> dedupe;
};
// The subscription content readers of this library.
ContentReaders default_content_readers();

// Everything the update takes from its surroundings; the defaults are the
// production ones.
struct UpdateEnvironment {
  AddressPolicy policy;
  tarvo_runtime::http::Resolver resolver;  // empty: the system resolver on the blocking pool
  // The clock the pauses before a retry run on; null: the steady clock.
  std::shared_ptr<koru_common::time::TimeSource> time;
  tarvo_runtime::http::EnvReader env;      // empty: the process environment
  std::chrono::milliseconds attempt_timeout{15000};
  std::chrono::milliseconds connect_timeout{8000};
  std::optional<std::string> extra_ca_file;
  ContentReaders readers;  // empty members: default_content_readers()
};

// The first check of a URL: it parses, its scheme is http or https, it has
// a host, and the host is no blocked literal or name (the policy's admitted
// addresses excepted).
SubscriptionResult<boost::urls::url> parse_subscription_url(std::string_view text,
                                                            const AddressPolicy& policy = {});

// Follow, or the refusal text: "too many redirects" after 5 redirects,
// "redirect to blocked host: {}" for a blocked literal or name. The update
// shows it ("network error: error following redirect: too many redirects")
// and does not try again.
koru_common::Result<void, std::string> subscription_redirect_policy(const boost::urls::url& next,
                                                                    std::span<const boost::urls::url> earlier,
                                                                    const AddressPolicy& policy = {});

// "left out: a (why), b (why)" of at most the first five entries, "and N
// more" after them; empty for none.
std::string left_out_text(const std::vector<ParseIssue>& skipped);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// The client's error text and what caused it ("error following redirect:
// too many redirects"), which never hold the URL.
std::string network_error_text(const tarvo_runtime::http::HttpError& error);

// A client with the agent, a connect time-out of 8 seconds, the whole
// request bounded by `timeout_seconds`, the subscription redirect policy and
// the address guard; the proxy comes from the environment only (requests
// are sent with EnvironmentProxy). Failure: Network with "builder error" and
// its cause.
SubscriptionResult<tarvo_runtime::http::Client> build_subscription_client(std::uint64_t timeout_seconds,
                                                                          std::string user_agent);
SubscriptionResult<tarvo_runtime::http::Client> build_subscription_client(std::chrono::milliseconds timeout,
                                                                          std::string user_agent,
                                                                          const UpdateEnvironment& environment);

class SubscriptionManager {
 public:
  // No agent: "Tarvo/0.1.0".
  explicit SubscriptionManager(std::optional<std::string> user_agent, UpdateEnvironment environment = {});

  // The whole road: in-progress guard, fetch with retries, content readers,
  // validation, de-duplication. The URL is used as given.
  asio::awaitable<SubscriptionResult<UpdateOutcome>> update(std::string url, std::optional<std::string> etag,
                                                            std::optional<std::string> last_modified,
                                                            std::optional<std::string> previous_hash) const;

  const std::optional<std::string>& user_agent() const noexcept { return user_agent_; }

  struct Shared;

 private:
  std::optional<std::string> user_agent_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo_subscription
