// Hysteria2 entries: ports and port hopping, bandwidth hints, obfuscation, hop
// intervals, certificate pins, ALPN, refused keys, windows and the pool size.

#include <gtest/gtest.h>

#include "proxies/proxy_test_util.hpp"

using namespace proxy_test;
namespace pp = koru_config::proxy_parser;

namespace {

struct Case {
  std::string json;
  std::string want;  // a "field=value" fragment of the dump, or "error: ..."
};

// With an empty `rest` this gives {"server":"s","password":"pw","port":443}. Passing false for
// `with_port` lets a case supply its own port, or none, without a duplicate key.
std::string hy(std::string_view rest, bool with_port = true) {
  return fmt::format(R"({{"server":"s","password":"pw"{}{}{}}})", with_port ? R"(,"port":443)" : "",
                     rest.empty() ? "" : ",", rest);
}

// The entry name is fixed to "n", which is why the expected errors start with "hysteria2[n]".
std::string parsed(const std::string& json, const koru_common::TcpDialerPtr& dialer = plain()) {
  return outcome(pp::parse_hysteria2("n", entry(json), *dialer));
}

// Checks an outcome: errors exactly, records by the fragments they must contain.
void expect(const Case& c) {
  const std::string got = parsed(c.json);
  // Errors are compared in full because some share a beginning: "missing port" also starts the
  // longer message about 'ports'. A case that expects a field but gets an error fails in the other
  // branch, as the fragment is not found.
  if (c.want.starts_with("error: ")) {
    EXPECT_EQ(got, c.want) << c.json;
  } else {
    EXPECT_NE(got.find(c.want), std::string::npos) << c.json << "\n  got: " << got;
  }
}

// A SHA-256 digest is 32 bytes, so 64 hex digits make a complete pin.
const std::string kPin(64, 'a');

}  // namespace

TEST(Hysteria2Entry, Defaults) {
  // The whole dump is compared, so a new or changed default shows up here. The password appears
  // only as its length.
  EXPECT_EQ(parsed(hy("")),
            "hysteria2 s:443 ports=- password=<2 bytes> sni=- skip=false udp=true up=0 down=0 obfs=none "
            "obfs-password=- hop=- fingerprint=- fast-open=true windows=-/-/-/- quic-connections=-");
  // The password is absent here too, so this also fixes the order: the server is checked first.
  EXPECT_EQ(parsed(R"({"port":1})"), "error: hysteria2[n]: missing server");
  EXPECT_EQ(parsed(R"({"server":"s","port":1})"), "error: hysteria2[n]: missing password");
}

TEST(Hysteria2Entry, PortsAndPort) {
  // This longer text applies when neither key gives a port. A 'port' that is present but is a
  // string or null gets the short "missing port", even when 'ports' could supply one.
  const std::string long_missing =
      "error: hysteria2[n]: missing port — set 'port' or a concrete 'ports' range";
  // Without a usable 'port', the first port of the list is taken, so "20000-20100, 443" gives
  // 20000; "ALL" and "*" name no concrete port. A zero 'port' also gives way to the list. The size
  // limit is 65535 entries: "1-65535" just fits, and adding ",1" makes 65536. For "0-x" the bad
  // upper end is reported and not the zero, so both ends are parsed before zero is refused.
  const Case cases[] = {
      {hy(R"("ports":"20000-20100, 443")", false), "s:20000 ports=20000-20100, 443"},
      {hy(R"("ports":" ALL ")"), "s:443 ports=ALL"},
      {hy(R"("ports":"*")", false), long_missing},
      {hy(R"("ports":443)", false), long_missing},
      {hy(R"("port":0,"ports":"+8443")", false), "s:8443 ports=+8443"},
      {hy(R"("port":0)", false), "error: hysteria2[n]: port must be non-zero"},
      {hy(R"("port":"443")", false), "error: hysteria2[n]: missing port"},
      {hy(R"("port":null,"ports":"1000")", false), "error: hysteria2[n]: missing port"},
      {hy(R"("port":70000)", false), "error: hysteria2[n]: port 70000 exceeds 65535"},
      {hy("", false), long_missing},
      {hy(R"("ports":"1000,")"), "error: hysteria2[n]: invalid ports '1000,'"},
      {hy(R"("ports":"2000-1000")"), "error: hysteria2[n]: invalid port range '2000-1000'"},
      {hy(R"("ports":"1-65535,1")"), "error: hysteria2[n]: ports '1-65535,1' expand beyond 65535 entries"},
      {hy(R"("ports":"1-65535")"), "ports=1-65535"},
      {hy(R"("ports":"0-5")"), "error: hysteria2[n]: port must be non-zero"},
      {hy(R"("ports":"0-x")"), "error: hysteria2[n]: invalid port 'x': invalid digit found in string"},
      {hy(R"("ports":"80,x1")"), "error: hysteria2[n]: invalid port 'x1': invalid digit found in string"},
      {hy(R"("ports":"70000")"),
       "error: hysteria2[n]: invalid port '70000': number too large to fit in target type"},
      {hy(R"("ports":"5- ")"),
       "error: hysteria2[n]: invalid port '': cannot parse integer from empty string"},
      {hy(R"("ports":"+")"), "error: hysteria2[n]: invalid port '+': invalid digit found in string"},
  };
  for (const auto& c : cases) expect(c);
}

TEST(Hysteria2Entry, Bandwidth) {
  // A bare number means Mbps and the result is in bytes per second: 100 gives 100 * 1000000 / 8 =
  // 12500000. A capital B means bytes, so "100 MBps" stays 100000000. Prefixes are decimal: "30
  // kbps" is 30000 / 8 = 3750. There are two overflow errors: twenty nines do not fit in 64 bits
  // as a number, while 99999999 does and overflows only when multiplied by the Tbps unit.
  const Case cases[] = {
      {hy(R"("up":100,"down":"100")"), "up=12500000 down=12500000"},
      {hy(R"("up":"1 gbps")"), "up=125000000"},
      {hy(R"("up":"30 Mbps","down":"100 MBps")"), "up=3750000 down=100000000"},
      {hy(R"("up":"800bps","down":" +5 ")"), "up=100 down=625000"},
      {hy(R"("up":"")"), "up=0"},
      {hy(R"("up":"1 Gibps")"),
       "error: hysteria2[n]: up: invalid bandwidth '1 Gibps', expected integer Mbps or e.g. '30 Mbps'"},
      {hy(R"("down":-5)"),
       "error: hysteria2[n]: down must be a string like '30 Mbps' or an integer Mbps value"},
      {hy(R"("up":null)"),
       "error: hysteria2[n]: up must be a string like '30 Mbps' or an integer Mbps value"},
      {hy(R"("up":"99999999999999999999 Tbps")"),
       "error: hysteria2[n]: up: invalid number: number too large to fit in target type"},
      {hy(R"("up":"99999999 Tbps")"), "error: hysteria2[n]: up: bandwidth overflows u64"},
      // a long digit run before the unit is refused as a number, without deep recursion
      {hy("\"up\":\"" + std::string(200000, '1') + " Mbps\""),
       "error: hysteria2[n]: up: invalid number: number too large to fit in target type"},
      {hy(R"("up":"30 Mbpss")"),
       "error: hysteria2[n]: up: invalid bandwidth '30 Mbpss', expected integer Mbps or e.g. '30 Mbps'"},
      {hy(R"("up":"30\tkbps","down":"2TBps")"), "up=3750 down=2000000000000"},
  };
  for (const auto& c : cases) expect(c);
}

TEST(Hysteria2Entry, Obfuscation) {
  // The type and the password are both trimmed, so " secret " counts 6 bytes, and a password of
  // blanks counts as missing. The type is case-sensitive. Packet sizes are read only for gecko,
  // which is why salamander accepts "x" as a size. A null size is taken as unset and is dumped as
  // 0.
  const Case cases[] = {
      {hy(R"("obfs":" salamander ","obfs-password":" secret ")"), "obfs=salamander obfs-password=<6 bytes>"},
      {hy(R"("obfs":"","obfs-password":"x")"), "obfs=none obfs-password=<1 bytes>"},
      {hy(R"("obfs":"gecko","obfs-password":"p","obfs-min-packet-size":600,"obfs-max-packet-size":null)"),
       "obfs=gecko(600-0)"},
      {hy(R"("obfs":"Salamander","obfs-password":"p")"),
       "error: hysteria2[n]: unknown obfs type: Salamander"},
      {hy(R"("obfs":"gecko","obfs-password":"p","obfs-min-packet-size":70000)"),
       "error: hysteria2[n]: obfs-min-packet-size must be a byte count, got 70000"},
      {hy(R"("obfs":"gecko","obfs-password":"p","obfs-max-packet-size":"1200")"),
       "error: hysteria2[n]: obfs-max-packet-size must be a byte count, got \"1200\""},
      {hy(R"("obfs":"salamander","obfs-max-packet-size":"x","obfs-password":"p")"), "obfs=salamander"},
      {hy(R"("obfs":"salamander","obfs-password":"  ")"), "error: hysteria2[n]: missing obfs-password"},
  };
  for (const auto& c : cases) expect(c);
}

TEST(Hysteria2Entry, HopInterval) {
  // Zero selects the default of 30 seconds. Other values are raised to at least 5, so "3-10"
  // becomes 5-10. When the upper end is below the lower one it is raised to match, so "60-30"
  // becomes 60-60.
  const Case cases[] = {
      {hy(R"("hop-interval":0)"), "hop=30-30"},
      {hy(R"("hop-interval":3)"), "hop=5-5"},
      {hy(R"("hop-interval":"3-10")"), "hop=5-10"},
      {hy(R"("hop-interval":"60-30")"), "hop=60-60"},
      {hy(R"("hop-interval":"10-5")"), "hop=10-10"},
      {hy(R"("hop-interval":"5-")"),
       "error: hysteria2[n]: invalid hop-interval '': cannot parse integer from empty string"},
      {hy(R"("hop-interval":" ")"), "error: hysteria2[n]: hop-interval must not be empty"},
      {hy(R"("hop-interval":"1,2")"), "error: hysteria2[n]: hop-interval only supports one range"},
      {hy(R"("hop-interval":1.5)"), "error: hysteria2[n]: hop-interval must be a number or range"},
      {hy(R"("hop-interval":315360001)"),
       "error: hysteria2[n]: hop-interval 315360001s exceeds the 315360000s ceiling"},
  };
  for (const auto& c : cases) expect(c);

  // The capture starts after the table has run, so it holds only the warnings of the chained entry
  // below.
  koru_common::log::Capture capture;
  const std::string got = parsed(hy(R"("hop-interval":30,"ports":"2000-3000")"), chained());
  // The trailing space in the fragment makes sure that the whole value is "-" and not just its
  // first character. The port falls back to 443 from the entry.
  EXPECT_NE(got.find("s:443 ports=- "), std::string::npos) << got;
  EXPECT_NE(got.find("hop=- "), std::string::npos) << got;
  // Both keys are set, yet exactly one warning must cover them.
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{
                "hysteria2[n]: `ports`/`hop-interval` are ignored with `dialer-proxy` — a front "
                "association is bound to a single peer port and cannot hop"});
}

TEST(Hysteria2Entry, FingerprintAndAlpn) {
  std::string colons;
  // The loop gives 32 pairs joined by 31 colons. The std::string operand is needed because two
  // character pointers cannot be added.
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("AB");
  const std::string bad = "error: hysteria2[n]: fingerprint must be a SHA-256 hex digest";
  // Colons, capitals, a "sha256=" prefix and Unicode spaces are accepted. The prefix and outer
  // blanks are removed, but inner separators stay as written in the dump. A blank or non-string
  // value counts as no pin, while a bare prefix is an error. The last two bad pins have 63 digits,
  // and 64 characters ending in the non-hex "g".
  const Case cases[] = {
      {hy(R"("fingerprint":")" + colons + R"(")"), "fingerprint=" + colons + " "},
      {hy(R"("fingerprint":" sha256= )" + kPin + R"( ")"), "fingerprint=" + kPin + " "},
      {hy(R"("fingerprint":")" + kPin.substr(0, 32) + R"(\u00a0\u3000)" + kPin.substr(32) + R"(")"),
       "fingerprint=" + kPin.substr(0, 32) + "\u00a0\u3000" + kPin.substr(32) + " "},
      {hy(R"("fingerprint":"  ")"), "fingerprint=- "},
      {hy(R"("fingerprint":12)"), "fingerprint=- "},
      {hy(R"("fingerprint":"sha256=")"), bad},
      {hy(R"("fingerprint":")" + kPin.substr(1) + R"(")"), bad},
      {hy(R"("fingerprint":")" + kPin.substr(1) + R"(g")"), bad},
      {hy(R"("alpn":["h3"])"), "hysteria2 s:443"},
      {hy(R"("alpn":[])"), "hysteria2 s:443"},
      {hy(R"("alpn":"h3")"), "hysteria2 s:443"},
      {hy(R"("alpn":["h3","h2"])"), "error: hysteria2[n]: custom alpn is unsupported; only 'h3' is allowed"},
      {hy(R"("alpn":["h3",1])"), "error: hysteria2[n]: alpn entries must be strings"},
      {hy(R"("alpn":5)"), "error: hysteria2[n]: alpn must be a string or string list"},
  };
  for (const auto& c : cases) expect(c);
}

TEST(Hysteria2Entry, RefusedKeysWindowsAndPool) {
  const auto refused = [](std::string_view key) {
    return fmt::format("error: hysteria2[n]: '{}' is not supported by the koru core's QUIC stack", key);
  };
  // Most of these keys are refused unless their value switches the feature off: enable must be the
  // boolean false, so an empty object or 0 is refused. 'certificate' is refused even when null.
  // The windows are dumped as initial and maximum for the stream, then the same for the
  // connection, with zero and null both shown as "-". The text "false" is not a boolean, so udp
  // keeps its default of true.
  const Case cases[] = {
      {hy(R"("certificate":null)"), refused("certificate")},
      {hy(R"("private-key":"k")"), refused("private-key")},
      {hy(R"("ech-opts":{"enable":false},"realm-opts":{"enable":false},"cwnd":0,"udp-mtu":1.5,"bbr-profile":" ")"),
       "hysteria2 s:443"},
      {hy(R"("ech-opts":{})"), refused("ech-opts")},
      {hy(R"("ech-opts":{"enable":0})"), refused("ech-opts")},
      {hy(R"("realm-opts":null)"), refused("realm-opts")},
      {hy(R"("cwnd":32)"), refused("cwnd")},
      {hy(R"("udp-mtu":-1)"), refused("udp-mtu")},
      {hy(R"("bbr-profile":"x")"), refused("bbr-profile")},
      {hy(R"("initial-stream-receive-window":0,"max-stream-receive-window":8388608,
             "initial-connection-receive-window":null,"max-connection-receive-window":1)"),
       "windows=-/8388608/-/1"},
      {hy(R"("max-stream-receive-window":"1")"),
       "error: hysteria2[n]: 'max-stream-receive-window' must be an unsigned integer (bytes)"},
      {hy(R"("quic-connections":3)"), "quic-connections=3"},
      {hy(R"("quic-connections":-1)"), "error: hysteria2[n]: 'quic-connections' must be an unsigned integer"},
      {hy(R"("udp":"false","fast-open":false,"skip-cert-verify":true,"sni":"")"), "sni= skip=true udp=true"},
  };
  for (const auto& c : cases) expect(c);

  struct PoolCase {
    int value;
    std::string want;
    std::vector<std::string> warnings;
  };
  // The pool size is clamped to the range 1 to 8, and the check against 4 uses the clamped value.
  // So 20 gives two warnings in this order, and the second one names 8. A negative value is an
  // error instead, as the table above shows.
  const PoolCase pools[] = {
      {0, "quic-connections=1", {"hysteria2[n]: 'quic-connections' 0 out of range, clamped to 1"}},
      {20,
       "quic-connections=8",
       {"hysteria2[n]: 'quic-connections' 20 out of range, clamped to 8",
        "hysteria2[n]: 'quic-connections' 8 exceeds 4 — each connection costs a driver task; larger pools "
        "rarely add "
        "aggregate throughput"}},
      {6,
       "quic-connections=6",
       {"hysteria2[n]: 'quic-connections' 6 exceeds 4 — each connection costs a driver task; larger pools "
        "rarely add "
        "aggregate throughput"}},
  };
  for (const auto& p : pools) {
    // A new capture for each value keeps the warnings of one case out of the next comparison.
    koru_common::log::Capture capture;
    expect({hy(fmt::format(R"("quic-connections":{})", p.value)), p.want});
    EXPECT_EQ(warnings(capture), p.warnings);
  }
}
