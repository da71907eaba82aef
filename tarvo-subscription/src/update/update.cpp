#include "tarvo_subscription/update.hpp"

#include <array>
#include <mutex>
#include <unordered_set>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <koru_common/crypto/siphash.hpp>
#include <koru_common/http_head.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/url.hpp>

namespace tarvo_subscription {

namespace http = tarvo_runtime::http;
using koru_common::fail;
using tarvo_node::Node;

std::string SubscriptionError::fmt() const {
  switch (kind_) {
    case Kind::InvalidUrl: return "invalid URL: " + detail_;
    case Kind::BlockedUrl: return "blocked URL (local/private address): " + detail_;
    case Kind::Network: return "network error: " + detail_;
    case Kind::Timeout: return ::fmt::format("timeout after {}s", number_);
    case Kind::HttpStatus: return ::fmt::format("HTTP {}", number_);
    case Kind::TooLarge: return ::fmt::format("response too large (>{} bytes)", kMaxSubscriptionBody);
    case Kind::InProgress: return "update already in progress";
    case Kind::EmptyResponse: return "empty response";
    case Kind::NoNodes: return detail_.empty() ? "no supported nodes found" : "no supported nodes found; " + detail_;
    case Kind::Storage: return "storage error: " + detail_;
  }
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) out += ::fmt::format("{:02x}", b);
  return out;
}

std::string left_out_text(const std::vector<ParseIssue>& skipped) {
  constexpr std::size_t kShown = 5;
  if (skipped.empty()) return {};
  std::string out = "left out: ";
  for (std::size_t i = 0; i < skipped.size() && i < kShown; ++i)
    out += fmt::format("{}{} ({})", i ? ", " : "", skipped[i].source, skipped[i].message);
  if (skipped.size() > kShown) out += fmt::format(" and {} more", skipped.size() - kShown);
  return out;
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string network_error_text(const http::HttpError& error) {
  if (error.detail.empty()) return std::string(error.text());
  return fmt::format("{}: {}", error.text(), error.detail);
}

SubscriptionResult<boost::urls::url> parse_subscription_url(std::string_view text, const AddressPolicy& policy) {
  auto url = koru_common::url::parse(text);
  if (!url) return fail(SubscriptionError::invalid_url(std::move(url.error())));
  const std::string scheme(url->scheme());
  if (scheme != "http" && scheme != "https")
    return fail(SubscriptionError::invalid_url("unsupported scheme: " + scheme));
  const std::string host(url->encoded_host());
  if (!url->has_authority() || host.empty()) return fail(SubscriptionError::invalid_url("missing host"));
  const std::uint16_t port = url->has_port() && !url->port().empty() ? url->port_number()
                             : scheme == "https"                     ? 443
                                                                     : 80;
  if (policy.blocks_host(host, port)) return fail(SubscriptionError::blocked_url(host));
  return std::move(*url);
}

koru_common::Result<void, std::string> subscription_redirect_policy(const boost::urls::url& next,
                                                                    std::span<const boost::urls::url> earlier,
                                                                    const AddressPolicy& policy) {
  if (earlier.size() > 5) return fail(std::string("too many redirects"));
  if (next.has_authority() && !next.encoded_host().empty()) {
    const std::string host(next.encoded_host());
    const std::string scheme(next.scheme());
    const std::uint16_t port = next.has_port() && !next.port().empty() ? next.port_number()
                               : scheme == "https"                     ? 443
                                                                       : 80;
    if (policy.blocks_host(host, port)) return fail("redirect to blocked host: " + host);
  }
  return {};
}

SubscriptionResult<http::Client> build_subscription_client(std::chrono::milliseconds timeout,
                                                           std::string user_agent,
                                                           const UpdateEnvironment& environment) {
  http::ClientSettings settings;
  settings.user_agent = std::move(user_agent);
  settings.connect_timeout = environment.connect_timeout;
  settings.timeout = timeout;
  settings.redirect = [policy = environment.policy](const boost::urls::url& next,
                                                    std::span<const boost::urls::url> earlier) {
    return subscription_redirect_policy(next, earlier, policy);
  };
  settings.approve_peer = [policy = environment.policy](const http::Peer& peer) {
    if (peer.proxy && peer.environment_proxy) return true;
    return policy.allows(peer.address);
  };
  settings.resolver = environment.resolver;
  settings.env = environment.env;
  settings.extra_ca_file = environment.extra_ca_file;
  auto client = http::Client::build(std::move(settings));
  if (!client) return fail(SubscriptionError::network(network_error_text(client.error())));
  return std::move(*client);
}

SubscriptionResult<http::Client> build_subscription_client(std::uint64_t timeout_seconds, std::string user_agent) {
  return build_subscription_client(std::chrono::seconds(timeout_seconds), std::move(user_agent), {});
}

namespace {

// A header value kept only when every byte is visible ASCII, a space or a tab.
std::optional<std::string> clean_header(const http::Response& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value) return std::nullopt;
  for (const unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
  return std::string(*value);
}

// A URL text hashed with SipHash under a key drawn once per process.
struct KeyedHash {
  std::size_t operator()(const std::string& text) const noexcept {
    static const std::array<std::uint64_t, 2> key = [] {
      std::array<std::uint64_t, 2> k{};
      RAND_bytes(reinterpret_cast<std::uint8_t*>(k.data()), sizeof(k));
      return k;
    }();
    return static_cast<std::size_t>(koru_common::crypto::siphash13(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key[0],
        key[1]));
  }
};

struct Fetched {
  bool not_modified = false;
  std::string text;
  std::optional<std::string> etag, last_modified, userinfo;
  std::string content_hash;
};

}  // namespace

struct SubscriptionManager::Shared {
  UpdateEnvironment environment;
  std::mutex mu;  // guards in_progress; never held across a wait
  std::unordered_set<std::string, KeyedHash> in_progress;

  std::string agent(const std::optional<std::string>& user_agent) const {
    return user_agent ? *user_agent : std::string(kDefaultUserAgent);
  }

  // Whether a proxy from the environment carries requests for the URL (a
  // proxy setting that does not parse counts: the client then fails).
  bool environment_proxy_for(const boost::urls::url& url) const {
    auto proxy = http::proxy_from_environment(url, environment.env);
    return !proxy || proxy->has_value();
  }

  // A client failure that another attempt cannot change: a refused redirect
  // (the policy's, or a target that is no web URL), a client or request that
  // cannot be built.
  static bool settled(const http::HttpError& e) {
    return e.kind == http::ErrorKind::Redirect || e.kind == http::ErrorKind::Builder;
  }

  // `settled_out` is set when the failure is not to be tried again.
  asio::awaitable<SubscriptionResult<Fetched>> fetch_once(const std::string& text, const std::string& agent_text,
                                                          const std::optional<std::string>& etag,
                                                          const std::optional<std::string>& last_modified,
                                                          bool& settled_out) const {
    auto url = parse_subscription_url(text, environment.policy);
    if (!url) co_return fail(std::move(url.error()));
    const std::string host(url->encoded_host());
    const auto bare = koru_common::url::bare_host(host);
    std::error_code ec;
    (void)asio::ip::make_address(bare, ec);
    const bool is_literal = !ec;
    if (!is_literal && !environment_proxy_for(*url)) {
      auto lookup = environment.resolver(std::string(bare));
      auto found = co_await std::move(lookup);
      if (!found) co_return fail(SubscriptionError::network("dns lookup failed: " + found.error()));
      const auto target = koru_common::url::http_target(*url);
      const std::uint16_t port = target ? target->port : 0;
      for (const auto& ip : *found)
        if (!environment.policy.allows({ip, port})) co_return fail(SubscriptionError::blocked_url(host));
    }
    auto client = build_subscription_client(environment.attempt_timeout, agent_text, environment);
    if (!client) {
      settled_out = true;
      co_return fail(std::move(client.error()));
    }
    http::Request request;
    request.url = text;
    request.proxy = http::EnvironmentProxy{};
    request.max_body = kMaxSubscriptionBody;
    if (etag) request.headers.emplace_back("If-None-Match", *etag);
    if (last_modified) request.headers.emplace_back("If-Modified-Since", *last_modified);
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
      if (response.error().cause == http::Cause::PeerRefused)
        co_return fail(SubscriptionError::blocked_url(response.error().host));
      settled_out = settled(response.error());
      co_return fail(SubscriptionError::network(network_error_text(response.error())));
    }
    Fetched out;
    const int status = response->status();
    if (status == 304) {
      out.not_modified = true;
      co_return out;
    }
    if (status < 200 || status > 299) co_return fail(SubscriptionError::http_status(static_cast<std::uint16_t>(status)));
    out.etag = clean_header(*response, "etag");
    out.last_modified = clean_header(*response, "last-modified");
    out.userinfo = clean_header(*response, "subscription-userinfo");
    // Room for an announced length at once (never beyond the cap, which
    // the request carries), the body read straight into it.
    auto body = co_await response->bytes();
    if (!body) {
      if (body.error().cause == http::Cause::TooLarge) co_return fail(SubscriptionError::too_large());
      co_return fail(SubscriptionError::network(network_error_text(body.error())));
    }
    if (body->empty()) co_return fail(SubscriptionError::empty_response());
    out.text = koru_common::unicode_text::utf8_lossy(*body);
    out.content_hash = sha256_hex(out.text);
    co_return out;
  }

  static bool retried(const SubscriptionError& e) {
    using Kind = SubscriptionError::Kind;
    return e.kind() == Kind::Network || e.kind() == Kind::Timeout ||
           (e.kind() == Kind::HttpStatus && e.number() >= 500 && e.number() <= 599);
  }

  asio::awaitable<SubscriptionResult<Fetched>> fetch_with_retry(const std::string& url, const std::string& agent_text,
                                                                const std::optional<std::string>& etag,
                                                                const std::optional<std::string>& last_modified) const {
    constexpr std::array<std::chrono::milliseconds, 2> kPauses{std::chrono::seconds(1), std::chrono::seconds(2)};
    for (std::size_t attempt = 0;; ++attempt) {
      bool settled_failure = false;
      auto fetched = co_await fetch_once(url, agent_text, etag, last_modified, settled_failure);
      if (fetched || settled_failure || !retried(fetched.error()) || attempt == kPauses.size()) co_return fetched;
      koru_common::sync::Notify never;
      const auto at = koru_common::time::deadline_after(environment.time->now(), kPauses[attempt]);
      co_await environment.time->wait_until(at, never);
    }
  }

  asio::awaitable<SubscriptionResult<UpdateOutcome>> run(const std::string& url, const std::string& agent_text,
                                                         const std::optional<std::string>& etag,
                                                         const std::optional<std::string>& last_modified,
                                                         const std::optional<std::string>& previous_hash) const {
    auto fetched = co_await fetch_with_retry(url, agent_text, etag, last_modified);
    if (!fetched) co_return fail(std::move(fetched.error()));
    UpdateOutcome outcome;
    if (fetched->not_modified || (previous_hash && *previous_hash == fetched->content_hash)) {
      outcome.not_modified = true;
      if (!fetched->not_modified) {
        outcome.etag = std::move(fetched->etag);
        outcome.last_modified = std::move(fetched->last_modified);
        outcome.userinfo = std::move(fetched->userinfo);
        outcome.content_hash = std::move(fetched->content_hash);
      }
      co_return outcome;
    }
    std::vector<Node> nodes = environment.readers.parse(fetched->text, outcome.skipped);
    std::erase_if(nodes, [&](const Node& n) {
      auto valid = n.validate();
      if (!valid) outcome.skipped.push_back({n.name, valid.error().message(), 0});
      return !valid;
    });
    nodes = environment.readers.dedupe(std::move(nodes));
    if (nodes.empty()) co_return fail(SubscriptionError::no_nodes(left_out_text(outcome.skipped)));
    outcome.nodes = std::move(nodes);
    outcome.etag = std::move(fetched->etag);
    outcome.last_modified = std::move(fetched->last_modified);
    outcome.userinfo = std::move(fetched->userinfo);
    outcome.content_hash = std::move(fetched->content_hash);
    co_return outcome;
  }
};

SubscriptionManager::SubscriptionManager(std::optional<std::string> user_agent, UpdateEnvironment environment)
    : user_agent_(std::move(user_agent)), shared_(std::make_shared<Shared>()) {
  if (!environment.resolver) environment.resolver = http::system_resolver();
  if (!environment.time) environment.time = koru_common::time::steady_time_source();
  const ContentReaders defaults = default_content_readers();
  if (!environment.readers.parse) environment.readers.parse = defaults.parse;
  if (!environment.readers.dedupe) environment.readers.dedupe = defaults.dedupe;
  shared_->environment = std::move(environment);
}

asio::awaitable<SubscriptionResult<UpdateOutcome>> SubscriptionManager::update(
    std::string url, std::optional<std::string> etag, std::optional<std::string> last_modified,
    std::optional<std::string> previous_hash) const {
  // Keeps the state alive for the whole update, whatever happens to the manager.
  const std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard g(shared->mu);
    if (!shared->in_progress.insert(url).second) co_return fail(SubscriptionError::in_progress());
  }
  // The URL is free again on every way out, a cancelled update's too.
  struct Done {
    Shared& shared;
    const std::string& url;
    ~Done() {
      std::lock_guard g(shared.mu);
      shared.in_progress.erase(url);
    }
  } done{*shared, url};
  const std::string agent_text = shared->agent(user_agent_);
  auto result = co_await shared->run(url, agent_text, etag, last_modified, previous_hash);
  co_return result;
}

}  // namespace tarvo_subscription
