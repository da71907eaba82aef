// Share links to nodes: one golden table per scheme, each row a line and the
// node it must give (as JSON, the id left out) or the exact error text.

#include <gtest/gtest.h>

#include <koru_common/base64.hpp>

#include "support/node_json.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace {

using subscription_test::golden;
using subscription_test::node_json;
using tarvo_subscription::parse_share_link;

struct Row {
  std::string line;
  std::string expected;  // a node as JSON, or the error's text
};

std::string b64(std::string_view text) {
  return koru_common::base64::encode_standard(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const auto node = parse_share_link(row.line);
    if (row.expected.starts_with('{')) {
      ASSERT_TRUE(node) << node.error().message();
      EXPECT_EQ(node_json(*node), golden(row.expected)) << node_json(*node).dump();
      EXPECT_TRUE(node->id.starts_with("node-") && node->id.size() == 21) << node->id;
    } else {
      ASSERT_FALSE(node) << node_json(*node).dump();
      EXPECT_EQ(node.error().message(), row.expected);
    }
  }
}

TEST(ShareLink, Dispatch) {
  check({
      {"\t \xEF\xBB\xBF\xEF\xBB\xBFvless://id@h.example:443", R"({"name":"VLESS","server":"h.example","port":443,
        "protocol":"VLESS","credentials":{"type":"vless","uuid":"id"}})"},
      {"VLESS://id@h.example:443", "unsupported format: unsupported scheme in URI"},
      {"tuic://id@h.example:443", "unsupported format: unsupported scheme in URI"},
      {"", "unsupported format: unsupported scheme in URI"},
      {"vless://id@0.0.0.0:443", "parse error: placeholder server address: 0.0.0.0"},
      {"trojan://pw@[::]:443", "parse error: placeholder server address: [::]"},
      {"vless://id@h.example:0", "parse error: port must not be 0"},
      {"vless://id@h.example:65536", "invalid URL: port out of range"},
  });
}

TEST(ShareLink, Shadowsocks) {
  const std::string info = b64("aes-256-gcm:secret-password");
  check({
      {"ss://" + info + "@1.2.3.4:8388#Tokyo%20One", R"({"name":"Tokyo One","server":"1.2.3.4","port":8388,
        "protocol":"Shadowsocks","credentials":{"type":"shadowsocks","method":"aes-256-gcm","password":"secret-password"}})"},
      // Plain userinfo: shorter than 20 bytes, or with a character outside Base64.
      {"ss://aes-256-gcm:pw@1.2.3.4:8388#Tokyo%20One", R"({"name":"Tokyo One","server":"1.2.3.4","port":8388,
        "protocol":"Shadowsocks","credentials":{"type":"shadowsocks","method":"aes-256-gcm","password":"pw"}})"},
      {"ss://aes-256-gcm:secret-password@1.2.3.4:8388", R"({"name":"Shadowsocks","server":"1.2.3.4","port":8388,
        "protocol":"Shadowsocks","credentials":{"type":"shadowsocks","method":"aes-256-gcm","password":"secret-password"}})"},
      // 2022 keys arrive percent-encoded.
      {"ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2B0tx%2FtRizJN9K8y%2BuKlW2qjlI%3D@h.example:443#k",
       R"({"name":"k","server":"h.example","port":443,"protocol":"Shadowsocks","credentials":{"type":"shadowsocks",
        "method":"2022-blake3-aes-128-gcm","password":"YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI="}})"},
      // The 20-byte threshold: 19 Base64 letters are plain text, 20 are decoded.
      {"ss://YWVzLTEyOC1nY206cHc@h.example:1", "invalid URL: missing method:password"},
      {"ss://" + b64("aes-128-gcm:pwd") + "@h.example:1", R"({"name":"Shadowsocks","server":"h.example","port":1,
        "protocol":"Shadowsocks","credentials":{"type":"shadowsocks","method":"aes-128-gcm","password":"pwd"}})"},
      {"ss://YWVzLTEyOC1nY206cHdkX@h.example:1", "parse error: invalid base64: invalid padding"},
      {"ss://YWVzLTEyOC1nY206cHdkZX@h.example:1", "parse error: invalid base64: invalid last symbol at offset 21"},
      {"ss://" + b64("aes-128-gcm:\xff\xfepasswd") + "@h.example:1",
       "parse error: invalid utf-8 sequence of 1 bytes from index 12"},
      {"ss://" + info + "@[2001:db8::1]:8388", R"({"name":"Shadowsocks","server":"2001:db8::1","port":8388,
        "protocol":"Shadowsocks","credentials":{"type":"shadowsocks","method":"aes-256-gcm","password":"secret-password"}})"},
      {"ss://" + info + "@[2001:db8::1]8388", "invalid URL: bad ipv6 hostport"},
      {"ss://" + info + "@h.example", "invalid URL: missing port"},
      {"ss://" + info + "@h.example:8388/path", "invalid URL: bad port"},
      {"ss://" + info + "@h.example: 8388", "invalid URL: bad port"},
      {"ss://" + info + "@h.example:+8388#x", R"({"name":"x","server":"h.example","port":8388,
        "protocol":"Shadowsocks","credentials":{"type":"shadowsocks","method":"aes-256-gcm","password":"secret-password"}})"},
      {"ss://" + info + "@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp#x",
       "unsupported format: shadowsocks plugin is not supported"},
      {"ss://" + b64("aes-256-gcm:pw@h.example:8388"), "invalid URL: missing @"},
      {"ss://" + b64("aes-256-gcm-no-colon") + "@h.example:1", "invalid URL: missing method:password"},
  });
}

TEST(ShareLink, Vless) {
  check({
      {"vless://8f1c-uuid@[2001:DB8::1]:443?security=reality&pbk=PUBKEY&sid=ab12&sni=www.example.com&fp=chrome"
       "&allowInsecure=1&flow=xtls-rprx-vision&type=grpc&serviceName=svc#R%E2%9C%93",
       R"({"name":"R✓","server":"[2001:DB8::1]","port":443,"protocol":"VLESS",
        "credentials":{"type":"vless","uuid":"8f1c-uuid","flow":"xtls-rprx-vision"},
        "tls":{"enabled":true,"sni":"www.example.com","fingerprint":"chrome",
               "reality":{"public_key":"PUBKEY","short_id":"ab12","enabled":true}},
        "transport":{"kind":"Grpc","service_name":"svc"}})"},
      {"vless://id@Host.Example:8443?security=tls&allowInsecure=true&alpn=h2,,http/1.1&type=ws&path=%2Fws%3Fed%3D2048"
       "&host=cdn.example&flow=#",
       R"({"name":"","server":"Host.Example","port":8443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"id","flow":""},
        "tls":{"enabled":true,"insecure":true,"alpn":["h2","","http/1.1"]},
        "transport":{"kind":"WebSocket","path":"/ws?ed=2048","host":"cdn.example"}})"},
      {"vless://id@h.example:443?security=xtls&allowInsecure=TRUE&type=h2&path=/p", R"({"name":"VLESS","server":"h.example",
        "port":443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"id"},"tls":{"enabled":true},
        "transport":{"kind":"Http","path":"/p"}})"},
      {"vless://id@h.example:443?security=none&type=tcp&security=tls", R"({"name":"VLESS","server":"h.example","port":443,
        "protocol":"VLESS","credentials":{"type":"vless","uuid":"id"}})"},
      {"vless://id@h.example:443?type=xhttp&path=/x&type=ws", R"({"name":"VLESS","server":"h.example","port":443,
        "protocol":"VLESS","credentials":{"type":"vless","uuid":"id"},"transport":{"kind":"Xhttp","path":"/x"}})"},
      {"vless://id@h.example:443?type=httpupgrade&host=a+b#n+m", R"({"name":"n+m","server":"h.example","port":443,
        "protocol":"VLESS","credentials":{"type":"vless","uuid":"id"},"transport":{"kind":"HttpUpgrade","host":"a b"}})"},
      {"vless://@h.example:443", "missing required field: uuid"},
      {"vless://id@h.example", "invalid URL: missing port"},
      {"vless://id@:443", "invalid URL: missing host"},
      {"vless://id@h ex:443", "invalid URL: invalid host or port `h ex:443`"},
      {"vless://id@[::1:443", "invalid URL: invalid host or port `[::1:443`"},
      {"vless://id@\xC3\x84.example:443?q=[x]&r=%zz", R"({"name":"VLESS","server":"%C3%84.example","port":443,
        "protocol":"VLESS","credentials":{"type":"vless","uuid":"id"}})"},
  });
}

TEST(ShareLink, Vmess) {
  auto vmess = [](std::string_view json) { return "vmess://" + b64(json); };
  const std::string node8443 = R"({"name":"v","server":"h.example","port":8443,"protocol":"VMess",
    "credentials":{"type":"vmess","uuid":"u1"}})";
  check({
      {vmess(R"({"add":"h.example","port":"8443","id":"u1","ps":"v"})"), node8443},
      {vmess(R"({"add":"h.example","port":8443,"id":"u1","ps":"v"})"), node8443},
      {vmess(R"({"add":"h.example","port":"+8443","id":"u1","ps":"v","aid":"abc"})"), node8443},
      {vmess(R"({"add":"h.example","port":70000,"id":"u1"})"), "parse error: port out of range: 70000"},
      {vmess(R"({"add":"h.example","port":" 8443","id":"u1"})"), "missing required field: port"},
      {vmess(R"({"add":"h.example","port":-1,"id":"u1"})"), "missing required field: port"},
      {vmess(R"({"add":"h.example","id":"u1"})"), "missing required field: port"},
      {vmess(R"({"add":"h.example","port":1,"aid":65537})"), R"({"name":"VMess","server":"h.example","port":1,
        "protocol":"VMess","credentials":{"type":"vmess","alter_id":1}})"},
      {vmess(R"({"add":"h.example","port":1,"aid":"64"})"), R"({"name":"VMess","server":"h.example","port":1,
        "protocol":"VMess","credentials":{"type":"vmess","alter_id":64}})"},
      {vmess(R"({"add":"h.example","port":1,"id":"u","tls":"tls","sni":"s.example","net":"ws","path":"/w","host":"c",
         "serviceName":"ignored"})"),
       R"({"name":"VMess","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
        "tls":{"enabled":true,"sni":"s.example"},"transport":{"kind":"WebSocket","path":"/w","host":"c"}})"},
      {vmess(R"({"add":"h.example","port":1,"tls":true,"net":"grpc","serviceName":"g","path":"ignored"})"),
       R"({"name":"VMess","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess"},
        "tls":{"enabled":true},"transport":{"kind":"Grpc","service_name":"g"}})"},
      {vmess(R"({"add":"h.example","port":1,"tls":"","sni":"dropped","net":"h2"})"),
       R"({"name":"VMess","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess"}})"},
      {vmess(R"({"port":1})"), "missing required field: server"},
      {vmess("[1,2]"), "missing required field: port"},
      {"vmess://" + b64("{\"add\":\"h\",") + "\n", "parse error: invalid vmess json: [json.exception.parse_error.101] "
       "parse error at line 1, column 12: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"vmess://!!!!", "parse error: invalid base64: invalid byte 0x21 at offset 0"},
  });
}

TEST(ShareLink, TrojanAndHysteria2) {
  check({
      {"trojan://p%40ss@t.example:443?sni=s.example&allowInsecure=1&alpn=h2&type=ws&path=/t#T",
       R"({"name":"T","server":"t.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p@ss"},
        "tls":{"enabled":true,"insecure":true,"sni":"s.example","alpn":["h2"]},"transport":{"kind":"WebSocket","path":"/t"}})"},
      {"trojan://pw@t.example:443?type=h2", R"({"name":"Trojan","server":"t.example","port":443,"protocol":"Trojan",
        "credentials":{"type":"trojan","password":"pw"},"tls":{"enabled":true}})"},
      {"trojan://@t.example:443", "missing required field: password"},
      {"trojan://pw@t.example", "invalid URL: missing port"},
      {"hy2://@h.example:443?password=q%20w&upmbps=0&up=100&down=%2050%20&pin=AB:CD&mport=20000-30000&insecure=1&sni=s",
       R"({"name":"Hysteria2","server":"h.example","port":443,"protocol":"Hysteria2",
        "credentials":{"type":"hysteria2","password":"q w","down_mbps":50,"fingerprint":"AB:CD","hop_ports":"20000-30000"},
        "tls":{"enabled":true,"insecure":true,"sni":"s"}})"},
      {"hysteria2://a%2Bb@h.example:443/?up=4294967296&downmbps=7#H", R"({"name":"H","server":"h.example","port":443,
        "protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"a+b","down_mbps":7},"tls":{"enabled":true}})"},
      // Obfuscation: salamander and gecko carried with their password.
      {"hy2://pw@h.example:443?obfs=salamander&obfs-password=x%2By&sni=s#O", R"({"name":"O","server":"h.example",
        "port":443,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"pw","obfs":"salamander",
        "obfs_password":"x+y"},"tls":{"enabled":true,"sni":"s"}})"},
      {"hysteria2://pw@h.example:443?obfs=gecko&obfs-password=x", R"({"name":"Hysteria2","server":"h.example",
        "port":443,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"pw","obfs":"gecko",
        "obfs_password":"x"},"tls":{"enabled":true}})"},
      {"hy2://pw@h.example:443?obfs=none&obfs-password=x", R"({"name":"Hysteria2","server":"h.example","port":443,
        "protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"pw"},"tls":{"enabled":true}})"},
      {"hy2://pw@h.example:443?obfs=salamander", "missing required field: obfs-password"},
      {"hy2://pw@h.example:443?obfs=salamander&obfs-password=", "missing required field: obfs-password"},
      {"hy2://pw@h.example:443?obfs=fancy&obfs-password=x", "unsupported format: hysteria2 obfs 'fancy' is not supported"},
      {"hy2://@h.example:443", "missing required field: password"},
      {"hy2://pw@h.example", "invalid URL: missing port"},
  });
}

TEST(ShareLink, Anytls) {
  check({
      {"anytls://p%40ss@a.example:8443?sni=s.example&insecure=1&alpn=h2,http/1.1&fp=chrome#Any%20One",
       R"({"name":"Any One","server":"a.example","port":8443,"protocol":"AnyTLS",
        "credentials":{"type":"anytls","password":"p@ss"},
        "tls":{"enabled":true,"insecure":true,"sni":"s.example","alpn":["h2","http/1.1"],"fingerprint":"chrome"}})"},
      {"anytls://pw@[::1]:443?allowInsecure=true", R"({"name":"AnyTLS","server":"[::1]","port":443,
        "protocol":"AnyTLS","credentials":{"type":"anytls","password":"pw"},"tls":{"enabled":true,"insecure":true}})"},
      {"anytls://@a.example:443?password=q", R"({"name":"AnyTLS","server":"a.example","port":443,
        "protocol":"AnyTLS","credentials":{"type":"anytls","password":"q"},"tls":{"enabled":true}})"},
      {"anytls://pw@a.example:443?insecure=TRUE", R"({"name":"AnyTLS","server":"a.example","port":443,
        "protocol":"AnyTLS","credentials":{"type":"anytls","password":"pw"},"tls":{"enabled":true}})"},
      {"anytls://@a.example:443", "missing required field: password"},
      {"anytls://pw@a.example", "invalid URL: missing port"},
      {"anytls://pw@0.0.0.0:443", "parse error: placeholder server address: 0.0.0.0"},
  });
}

TEST(ShareLink, SocksAndHttp) {
  check({
      {"http://h.example", R"({"name":"HTTP","server":"h.example","port":80,"protocol":"HTTP",
        "credentials":{"type":"http"},"tls":{"enabled":false}})"},
      {"http://h.example:80", R"({"name":"HTTP","server":"h.example","port":80,"protocol":"HTTP",
        "credentials":{"type":"http"},"tls":{"enabled":false}})"},
      {"https://u:p%40ss@h.example#W", R"({"name":"W","server":"h.example","port":443,"protocol":"HTTP",
        "credentials":{"type":"http","username":"u","password":"p@ss"},"tls":{"enabled":true}})"},
      {"https://h.example:80", R"({"name":"HTTP","server":"h.example","port":80,"protocol":"HTTP",
        "credentials":{"type":"http"},"tls":{"enabled":true}})"},
      {"socks5://u:@[::1]:1080", R"({"name":"SOCKS5","server":"[::1]","port":1080,"protocol":"SOCKS5",
        "credentials":{"type":"socks5","username":"u"}})"},
      {"socks://:pw@s.example:1080#S", R"({"name":"S","server":"s.example","port":1080,"protocol":"SOCKS5",
        "credentials":{"type":"socks5","password":"pw"}})"},
      {"socks5://s.example", "unsupported format: missing port"},
      {"socks5://s.example:0", "unsupported format: invalid port"},
      {"http://:8080", "unsupported format: missing host"},
      {"socks5://[::1:1080", "unsupported format: invalid URI"},
  });
}

TEST(ShareLinkText, Base64Lenient) {
  using tarvo_subscription::decode_base64_lenient;
  const struct {
    std::string_view text;
    std::string expected;  // the bytes, or the error's text
    bool ok;
  } rows[] = {
      {"aGVsbG8", "hello", true},
      {" aGVs\r\nbG8 \xE3\x80\x80", "hello", true},  // white space anywhere, Unicode too
      {"-_8", "\xfb\xff", true},                      // URL-safe
      {"+/8=", "\xfb\xff", true},
      {"+_8", "", false},  // the two alphabets mixed
      {"aGVsbG9", "", false},
      {"", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto bytes = decode_base64_lenient(row.text);
    ASSERT_EQ(bytes.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), row.expected);
    }
  }
  EXPECT_EQ(decode_base64_lenient("+_8").error().message(), "parse error: invalid base64: invalid byte 0x2b at offset 0");
  EXPECT_EQ(decode_base64_lenient("aGVsbG9").error().message(),
            "parse error: invalid base64: invalid last symbol at offset 6");
  EXPECT_EQ(tarvo_subscription::percent_decode_lossy("a+b%20c%zz%ff%"), "a+b c%zz\xEF\xBF\xBD%");
}

}  // namespace
