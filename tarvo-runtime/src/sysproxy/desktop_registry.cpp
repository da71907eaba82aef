/*
 * Presents the Linux desktop through a registry-like interface: one key path is translated to
 * GNOME's proxy settings, another to a folder of small files. DesktopRegistry chooses by path and
 * hands out a key object that does the reading and writing. The proxy keys of one backend hold a
 * reference to its Shared state, so the backend must outlive them; that state remembers that
 * manual mode replaced automatic mode, so that switching the proxy off can bring it back.
 * GSettings passes writes on in the background, so a caller that needs them delivered calls
 * refresh() afterwards.
 */
#include "sysproxy/desktop_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <gio/gio.h>

#include <koru_common/fs.hpp>
#include <koru_common/unicode_text.hpp>

#include <tarvo_profile/secret_protector.hpp>

#include "tarvo_runtime/sysproxy.hpp"

namespace tarvo_runtime::sysproxy {
namespace {

using koru_common::fail;
using Outcome = koru_common::Result<void, std::string>;

constexpr const char* kSchema = "org.gnome.system.proxy";

std::string os_text(int err) { return std::system_category().message(err); }

// Drops one reference; the object itself goes when the last holder lets go.
struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, GObjectUnref>;

// An empty host stands for no proxy.
struct Endpoint {
  std::string host;
  int port = 0;
};

// A host with a colon is taken as IPv6 and bracketed, so that the port stays separable: "::1" with
// 8080 gives "[::1]:8080".
std::string show(const Endpoint& e) {
  const bool v6 = e.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", e.host, v6 ? "]" : "", e.port);
}

// "host:port", "[v6]:port" or empty (no proxy for that protocol).
koru_common::Result<Endpoint, std::string> parse_endpoint(std::string_view text) {
  if (text.empty()) return Endpoint{};
  // The last colon divides host and port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are removed below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("proxy address {} has no port", text));
  // A leading '+' is refused here whatever the parser makes of it, so "host:+80" is an error.
  const auto port = koru_common::unicode_text::parse_ascii_decimal(text.substr(colon + 1), 65535);
  if (!port || text[colon + 1] == '+') return fail(fmt::format("proxy address {} has no valid port", text));
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Endpoint{std::string(host), static_cast<int>(*port)};
}

// Bypass entries: the wildcard forms "10.*", "172.16.*", "192.168.1.*" are
// written as the networks GNOME matches ("10.0.0.0/8", "172.16.0.0/16",
// "192.168.1.0/24") and read back as wildcards; other entries stay as they are.
std::optional<std::vector<unsigned>> octets(std::string_view text) {
  // Takes however many parts there are; the callers check the count. "172.16" gives {172, 16},
  // while "010", "256", "+1" and "1..2" give nothing, which makes the callers pass the entry
  // through unchanged.
  std::vector<unsigned> out;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto v = koru_common::unicode_text::parse_ascii_decimal(part, 255);
    if (!v || part[0] == '+') return std::nullopt;
    out.push_back(static_cast<unsigned>(*v));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::string bypass_to_gnome(std::string_view entry) {
  if (!entry.ends_with(".*")) return std::string(entry);
  const auto net = octets(entry.substr(0, entry.size() - 2));
  if (!net || net->size() > 3) return std::string(entry);
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) out += fmt::format("{}{}", i == 0 ? "" : ".", i < net->size() ? (*net)[i] : 0);
  return fmt::format("{}/{}", out, net->size() * 8);
}

std::string bypass_from_gnome(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::string(entry);
  const auto bits = entry.substr(slash + 1);
  const std::size_t kept = bits == "8" ? 1 : bits == "16" ? 2 : bits == "24" ? 3 : 0;
  const auto net = octets(entry.substr(0, slash));
  if (kept == 0 || !net || net->size() != 4) return std::string(entry);
  for (std::size_t i = kept; i < 4; ++i)
    if ((*net)[i] != 0) return std::string(entry);
  std::string out;
  for (std::size_t i = 0; i < kept; ++i) out += fmt::format("{}.", (*net)[i]);
  return out + "*";
}

// State shared by the keys that one backend opens.
struct Shared {
  // Held for the whole of each get, set and remove, because these read the mode, decide on it and
  // then write.
  std::mutex mutex;
  // Kept in memory only, for as long as the backend lives.
  bool displaced_auto = false;  // ours replaced mode "auto"
};

class GnomeProxyKey final : public RegistryKey {
 public:
  GnomeProxyKey(Settings root, Shared& shared)
      : root_(std::move(root)),
        http_(g_settings_get_child(root_.get(), "http")),
        https_(g_settings_get_child(root_.get(), "https")),
        shared_(shared) {}

  std::optional<RegValue> get(std::string_view name) override {
    std::lock_guard held(shared_.mutex);
    const std::string mode = text(root_.get(), "mode");
    // Automatic mode reads as 0, since only manual mode uses the server address.
    if (name == "ProxyEnable") return RegValue::dword(mode == "manual" ? 1 : 0);
    if (name == "ProxyServer") {
      const Endpoint http = endpoint(http_.get()), https = endpoint(https_.get());
      if (g_settings_get_boolean(root_.get(), "use-same-proxy") && !http.host.empty()) return RegValue::text(show(http));
      std::string out;
      if (!http.host.empty()) out = "http=" + show(http);
      if (!https.host.empty()) out += (out.empty() ? "https=" : ";https=") + show(https);
      if (out.empty()) return std::nullopt;
      return RegValue::text(out);
    }
    if (name == "ProxyOverride") {
      // Only a list the user has set counts. The schema's default reads as no value, which is also
      // the state that remove returns to.
      GVariant* user = g_settings_get_user_value(root_.get(), "ignore-hosts");
      if (user == nullptr) return std::nullopt;
      gsize n = 0;
      // The array is ours to free, but its strings belong to the variant, so they must be read
      // before the unref below.
      const gchar** hosts = g_variant_get_strv(user, &n);
      std::string out;
      for (gsize i = 0; i < n; ++i) {
        if (i != 0) out += ';';
        out += bypass_from_gnome(hosts[i]);
      }
      g_free(hosts);
      g_variant_unref(user);
      return RegValue::text(out);
    }
    if (name == "AutoConfigURL") {
      const std::string url = text(root_.get(), "autoconfig-url");
      // A URL left over while the mode is "none" is not in effect and reads as absent. Under
      // manual mode it still counts if automatic mode is due to return.
      if (url.empty() || (mode != "auto" && !shared_.displaced_auto)) return std::nullopt;
      return RegValue::text(url);
    }
    return std::nullopt;
  }

  Outcome set(std::string_view name, const RegValue& value) override {
    std::lock_guard held(shared_.mutex);
    const std::string mode = text(root_.get(), "mode");
    if (name == "ProxyEnable") {
      const auto on = value.as_dword();
      if (!on) return fail(std::string("ProxyEnable takes a 32-bit number"));
      if (*on != 0) {
        // Noted before the mode is overwritten, as the old mode cannot be read afterwards.
        if (mode == "auto") shared_.displaced_auto = true;
        return put_string(root_.get(), "mode", "manual");
      }
      // Switching off a proxy that is not manual changes nothing, so a running automatic
      // configuration survives.
      if (mode != "manual") return {};
      // Starting from "auto", writing 1 sets the flag and the mode "manual"; writing 0 then
      // restores "auto" and clears the flag. Starting from "none", the same two writes end in
      // "none".
      const bool back_to_auto = shared_.displaced_auto;
      shared_.displaced_auto = false;
      return put_string(root_.get(), "mode", back_to_auto ? "auto" : "none");
    }
    if (!value.is_string()) return fail(fmt::format("{} takes a text", name));
    const std::string text_value = value.as_text();
    if (name == "ProxyServer") return put_server(text_value);
    if (name == "ProxyOverride") {
      std::vector<std::string> hosts;
      std::string_view rest = text_value;
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        hosts.push_back(bypass_to_gnome(rest.substr(0, semi)));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      // The pointers lead into `hosts`, so they are taken only once it has stopped growing; a
      // reallocation would leave them dangling. GSettings finds the end of the list by the null
      // pointer.
      std::vector<const gchar*> list;
      for (const auto& h : hosts) list.push_back(h.c_str());
      list.push_back(nullptr);
      if (!g_settings_set_strv(root_.get(), "ignore-hosts", list.data())) return not_writable("ignore-hosts");
      return {};
    }
    if (name == "AutoConfigURL") {
      // The URL goes in before the mode, so that automatic mode is not switched on with the
      // previous address.
      if (auto w = put_string(root_.get(), "autoconfig-url", text_value); !w) return w;
      // Manual mode keeps precedence: the URL is only stored, and the flag makes it take effect
      // when ProxyEnable is set to 0.
      if (mode == "manual") {
        shared_.displaced_auto = true;
        return {};
      }
      return put_string(root_.get(), "mode", "auto");
    }
    return fail(fmt::format("{} has no place in the desktop proxy settings", name));
  }

  // Values go back to the schema's defaults, not to empty ones. Removing a value that was never
  // set therefore succeeds, while names without a branch here, ProxyEnable among them, give the
  // ENOENT text.
  Outcome remove(std::string_view name) override {
    std::lock_guard held(shared_.mutex);
    if (name == "ProxyServer") {
      for (GSettings* child : {http_.get(), https_.get()}) {
        g_settings_reset(child, "host");
        g_settings_reset(child, "port");
      }
      g_settings_reset(root_.get(), "use-same-proxy");
      return {};
    }
    if (name == "ProxyOverride") {
      g_settings_reset(root_.get(), "ignore-hosts");
      return {};
    }
    if (name == "AutoConfigURL") {
      g_settings_reset(root_.get(), "autoconfig-url");
      // With the URL gone there is nothing to return to, so a later switch-off of manual mode must
      // end in "none".
      shared_.displaced_auto = false;
      if (text(root_.get(), "mode") == "auto") return put_string(root_.get(), "mode", "none");
      return {};
    }
    return fail(os_text(ENOENT));
  }

 private:
  static std::string text(GSettings* s, const char* key) {
    // GSettings returns a newly allocated string, which is copied and then freed.
    gchar* v = g_settings_get_string(s, key);
    std::string out = v != nullptr ? v : "";
    g_free(v);
    return out;
  }
  static Endpoint endpoint(GSettings* s) {
    Endpoint e{text(s, "host"), g_settings_get_int(s, "port")};
    return e;
  }
  static Outcome not_writable(std::string_view key) {
    return fail(fmt::format("the desktop proxy setting {} cannot be written", key));
  }
  static Outcome put_string(GSettings* s, const char* key, const std::string& v) {
    if (!g_settings_set_string(s, key, v.c_str())) return not_writable(key);
    return {};
  }
  static Outcome put_endpoint(GSettings* s, const Endpoint& e) {
    if (!g_settings_set_string(s, "host", e.host.c_str())) return not_writable("host");
    if (!g_settings_set_int(s, "port", e.port)) return not_writable("port");
    return {};
  }

  // Everything is parsed before the first write, so a malformed address leaves the settings
  // untouched. A protocol that is not named is cleared: "http=a:1" writes a:1 for http and an
  // empty host with port 0 for https.
  Outcome put_server(const std::string& server) {
    Endpoint http, https;
    const bool per_protocol = server.find('=') != std::string::npos;
    if (per_protocol) {
      std::string_view rest = server;
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        const auto eq = entry.find('=');
        // Once the text has a '=' anywhere, entries without one are passed over. An entry of
        // another scheme is still parsed, so a bad address in it fails the whole call.
        if (eq != std::string_view::npos) {
          const std::string_view scheme = entry.substr(0, eq);
          auto e = parse_endpoint(entry.substr(eq + 1));
          if (!e) return fail(std::move(e.error()));
          // Other schemes (ftp, socks) have no place in this mapping.
          if (scheme == "http") http = std::move(*e);
          if (scheme == "https") https = std::move(*e);
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    } else {
      auto e = parse_endpoint(server);
      if (!e) return fail(std::move(e.error()));
      http = *e;
      https = std::move(*e);
    }
    // Records which form was written, so that get can answer in the same one.
    if (!g_settings_set_boolean(root_.get(), "use-same-proxy", !per_protocol)) return not_writable("use-same-proxy");
    if (auto w = put_endpoint(http_.get(), http); !w) return w;
    return put_endpoint(https_.get(), https);
  }

  // root_ must stay declared first: members are initialised in this order, and the constructor
  // fetches both children from root_ after the argument has been moved into it.
  Settings root_, http_, https_;
  Shared& shared_;
};

// A folder whose values are small files holding their text (0600), each
// written whole or not at all: a run may be killed in the middle of one.
class FolderKey final : public RegistryKey {
 public:
  explicit FolderKey(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<RegValue> get(std::string_view name) override {
    if (!plain_name(name)) return std::nullopt;
    // A file that cannot be read is reported as no value, whatever the cause.
    auto content = koru_common::fs::read_regular_file(folder_ / std::string(name));
    if (!content) return std::nullopt;
    return RegValue::text(*content);
  }

  Outcome set(std::string_view name, const RegValue& value) override {
    if (!plain_name(name) || !value.is_string()) return fail(os_text(EINVAL));
    koru_common::fs::AtomicWriteOptions options;
    options.mode = 0600;
    auto written = koru_common::fs::write_atomic(folder_ / std::string(name), value.as_text(), options);
    if (!written) return fail(written.error().cause.message());
    return {};
  }

  Outcome remove(std::string_view name) override {
    if (!plain_name(name)) return fail(os_text(EINVAL));
    // A value that does not exist is an error here, with the system's ENOENT text, unlike removal
    // in the proxy key.
    if (::unlink((folder_ / std::string(name)).c_str()) != 0) return fail(os_text(errno));
    return {};
  }

 private:
  // Keeps the file directly in the folder. The slash matters twice: it would lead into other
  // folders, and joining a path with an absolute one discards the left side altogether.
  static bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  }
  std::filesystem::path folder_;
};

// GSettings takes every write, also when it cannot pass it on: dconf
// writes through its daemon on the session bus, and without a bus the
// change stays in this process while the desktop keeps its own. Such a
// write counts as failed.
Outcome writes_reach_the_desktop(GSettings* settings) {
  GSettingsBackend* backend = nullptr;
  g_object_get(settings, "backend", &backend, nullptr);
  if (backend == nullptr) return {};
  // The type name is copied out before the reference to the backend is given up.
  const std::string type = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  // The session bus is checked for dconf alone; other backends pass without this test.
  if (type != "DConfSettingsBackend") return {};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // GLib shares one session bus connection in the process, so a connection can be returned that
    // has closed since it was made.
    const bool closed = g_dbus_connection_is_closed(bus);
    g_object_unref(bus);
    if (!closed) return {};
    return fail(std::string("the desktop proxy settings cannot be written: the session bus is gone"));
  }
  std::string why = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return fail(fmt::format("the desktop proxy settings cannot be written: no session bus ({})", why));
}

class DesktopRegistry final : public RegistryBackend {
 public:
  explicit DesktopRegistry(std::optional<std::filesystem::path> marker_folder)
      : marker_folder_(std::move(marker_folder)) {}

  koru_common::Result<std::unique_ptr<RegistryKey>, std::string> open_key(std::string_view path,
                                                                         KeyAccess access) override {
    if (path == kInternetSettingsKey) return open_proxy_settings(access);
    if (path == kMarkerKey) {
      const auto folder = marker_folder();
      std::error_code ec;
      // Opening does not create the folder; a missing one is an error. If something other than a
      // folder has the name, there may be no error code, and ENOENT is used instead.
      if (!std::filesystem::is_directory(folder, ec)) return fail(os_text(ec ? ec.value() : ENOENT));
      return std::unique_ptr<RegistryKey>(std::make_unique<FolderKey>(folder));
    }
    return fail(os_text(ENOENT));
  }

  koru_common::Result<std::unique_ptr<RegistryKey>, std::string> create_key(std::string_view path) override {
    if (path == kInternetSettingsKey) return open_proxy_settings(KeyAccess::Write);
    if (path == kMarkerKey) {
      const auto folder = marker_folder();
      std::error_code ec;
      // True only when a folder was created, so one that already existed keeps its permissions and
      // a new one gets 0700.
      if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
      if (ec) return fail(ec.message());
      // Checked once more, because the path may be there without being a folder.
      if (!std::filesystem::is_directory(folder, ec)) return fail(os_text(ec ? ec.value() : ENOTDIR));
      return std::unique_ptr<RegistryKey>(std::make_unique<FolderKey>(folder));
    }
    return fail(std::string("only the proxy settings and the marker have a place on this system"));
  }

  // The settings are written through a daemon: wait until it has them.
  void refresh() override { g_settings_sync(); }

 private:
  std::filesystem::path marker_folder() const { return marker_folder_ ? *marker_folder_ : tarvo_profile::SecretProtector::state_folder(); }

  koru_common::Result<std::unique_ptr<RegistryKey>, std::string> open_proxy_settings(KeyAccess access) {
    // Looked up first: GSettings aborts the process on a schema it lacks.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (schema == nullptr) return fail(fmt::format("the settings schema {} is not installed", kSchema));
    // The settings object holds its own reference to the schema, so ours can be released straight
    // away.
    Settings root(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    // Reading needs neither this check nor a session bus. "mode" stands for the whole schema here;
    // other settings that are locked show up when they are written.
    if (access == KeyAccess::Write && !g_settings_is_writable(root.get(), "mode"))
      return fail(fmt::format("the settings {} cannot be written", kSchema));
    if (access == KeyAccess::Write) {
      if (auto reached = writes_reach_the_desktop(root.get()); !reached) return fail(std::move(reached.error()));
    }
    return std::unique_ptr<RegistryKey>(std::make_unique<GnomeProxyKey>(std::move(root), shared_));
  }

  std::optional<std::filesystem::path> marker_folder_;
  Shared shared_;
};

}  // namespace

std::unique_ptr<RegistryBackend> make_desktop_registry(std::optional<std::filesystem::path> marker_folder) {
  return std::make_unique<DesktopRegistry>(std::move(marker_folder));
}

// Created on the first call and then shared, so that all callers see the same displaced_auto: one
// may switch the proxy on and another off.
RegistryBackend& host_registry() {
  static const std::unique_ptr<RegistryBackend> registry = make_desktop_registry();
  return *registry;
}

}  // namespace tarvo_runtime::sysproxy
