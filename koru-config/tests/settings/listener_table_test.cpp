// The listener table: registration checks in order and the texts of the
// per-entry listener errors.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings/listener_table.hpp"

namespace {

namespace lt = koru_config::listener_table;

TEST(ListenerTable, RegistrationChecksInOrder) {
  lt::ListenerTable<std::string, std::string> table;
  // The further ports repeat the listener's own port twice; a port does not count as a duplicate
  // within one listener.
  const std::uint16_t mixed_more[] = {7890, 7890};
  ASSERT_TRUE(lt::register_listener(table, "mixed", "mixed-kind", "127.0.0.1", 7890, 256, std::nullopt,
                                    std::nullopt, mixed_more));
  // No ports: only the name is tested, so two such listeners never clash.
  ASSERT_TRUE(lt::register_listener(table, "tun-a", "tun", "", 0, 256, std::nullopt, std::nullopt));
  // Port 0 like tun-a, but with a route and a mark, which are read back from entries[2] below.
  ASSERT_TRUE(lt::register_listener(table, "tun-b", "tun", "", 0, 256, std::string("route"), 5u));
  // Mixed differs from mixed only in case and is accepted, so names are compared exactly. Its
  // limit is the largest allowed value.
  ASSERT_TRUE(lt::register_listener(table, "Mixed", "socks", "::", 1080, lt::kMaxConnectionsLimit,
                                    std::nullopt, std::nullopt));

  struct Case {
    const char* name;
    const char* listener;
    std::uint16_t port;
    std::uint64_t max_connections;
    const char* error;
  };
  // Ports are checked before the name: Mixed on port 1080 repeats both and is reported for the
  // port. Port 0 skips the port check, so tun-a fails by its name. The first row is one above the
  // limit that Mixed was allowed.
  const Case cases[] = {
      {"over the runtime maximum", "big", 9000, lt::kMaxConnectionsLimit + 1,
       "listener 'big': max-connections exceeds the runtime maximum (2305843009213693951)"},
      {"port of the mixed port", "extra", 7890, 1,
       "port 7890 already used by listener 'mixed' (duplicate port)"},
      {"port and name both repeated", "Mixed", 1080, 1,
       "port 1080 already used by listener 'Mixed' (duplicate port)"},
      {"name repeated", "tun-a", 0, 1, "listener name 'tun-a' already defined (duplicate name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lt::register_listener(table, c.listener, "k", "", c.port, c.max_connections, std::nullopt,
                                   std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Still the four accepted listeners: a refused call must leave neither an entry nor a port
  // behind.
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.entries[0].port, 7890);
  EXPECT_EQ(table.entries[2].special_route, std::optional<std::string>("route"));
  EXPECT_EQ(table.entries[2].routing_mark, std::optional<std::uint32_t>(5));
  EXPECT_FALSE(table.book.port_owners.contains(9000));  // the refused call recorded nothing
}

TEST(ListenerTable, EntryErrorTexts) {
  // The listen error takes either a raw entry, whose name it reads, or the name itself; both give
  // the same path form.
  koru_config::RawListener l;
  l.name = "named";
  EXPECT_EQ(lt::listener_listen_error(l, lt::BuildError{"x"}).message(), "listeners[named].listen: x");
  EXPECT_EQ(lt::listener_listen_error("in", lt::BuildError{"invalid IP address syntax"}).message(),
            "listeners[in].listen: invalid IP address syntax");
  EXPECT_EQ(lt::listener_padding_scheme_error("in", "bad line").message(),
            "listeners[in].padding-scheme: bad line");
}

}  // namespace
