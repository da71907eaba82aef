// VLESS and VMess entries: user ids, REALITY, ECH, flow and network checks,
// the TLS layer settings, the stream-transport blocks and XHTTP.

#include <gtest/gtest.h>

#include <koru_common/base64.hpp>
#include <koru_common/cpu_features.hpp>

#include "proxies/proxy_test_util.hpp"

using namespace proxy_test;
namespace pp = koru_config::proxy_parser;

namespace {

struct Case {
  std::string json;
  std::string want;
};

constexpr const char* kHead =
    R"("server":"s.example","port":443,"uuid":"01234567-89ab-cdef-0123-456789abcdef")";
// 32 zero bytes, URL-safe without padding.
const std::string kKey = std::string(42, 'A') + "A";

std::string vless(std::string_view rest) { return with(kHead, rest); }

std::string chain_of(const std::string& json) {
  auto r = pp::parse_vless("n", entry(json), std::nullopt);
  if (!r) return "error: " + r.error().message;
  return koru_proxy::dump(r->chain);
}

}  // namespace

TEST(VlessEntry, UserIds) {
  const auto want = pp::parse_uuid("0123456789abcdef0123456789ABCDEF");
  ASSERT_TRUE(want);
  EXPECT_EQ((*want)[0], 0x01);
  EXPECT_EQ((*want)[15], 0xef);
  for (const char* text : {"01234567-89ab-cdef-0123-456789abcdef", "0-1234567-89abcdef0123456789abcdef-",
                           "0123456789abcdef0123456789abcdef"}) {
    auto r = pp::parse_uuid(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, pp::parse_uuid("0123456789ABCDEF0123456789abcdef").value()) << text;
  }
  EXPECT_EQ(pp::parse_uuid(std::string(31, 'a')).error().message,
            "invalid uuid <31 bytes withheld>: expected 32 hex chars (with or without dashes), got 31");
  EXPECT_EQ(pp::parse_uuid(std::string(33, 'a') + "--").error().message,
            "invalid uuid <35 bytes withheld>: expected 32 hex chars (with or without dashes), got 33");
  EXPECT_EQ(pp::parse_uuid("0123456789abcdef0123456789abcdeg").error().message,
            "invalid uuid <32 bytes withheld>: invalid hex char at byte 15");
  EXPECT_EQ(pp::parse_uuid("\xc3\xa9"
                           "23456789abcdef0123456789abcdef")
                .error()
                .message,
            "invalid uuid <32 bytes withheld>: invalid hex char at byte 0");
  EXPECT_EQ(pp::parse_uuid("0\xc3"
                           "23456789abcdef0123456789abcdef")
                .error()
                .message,
            "invalid uuid <32 bytes withheld>: non-UTF8 chars");
}

TEST(VlessEntry, Checks) {
  const std::string s255(255, 'a');
  const std::string s256 = std::string(19, 'a') + "\xc3\xa9" + std::string(235, 'b');
  const Case cases[] = {
      {vless(R"("tls":true)"),
       "vless s.example:443 uuid=<16 bytes> vision=false udp=false encryption=- chain=[tls sni=s.example "
       "alpn=[] "
       "skip=false fp=- reality=- ech=-] mux=-"},
      {R"({"port":1})", "error: vless: missing server"},
      {R"({"server":"s","port":"1"})", "error: vless: missing port"},
      {R"({"server":"s","port":1,"uuid":1234})", "error: vless: missing uuid"},
      {R"({"server":")" + s255 + R"(","port":1,"uuid":"0123456789abcdef0123456789abcdef","tls":true})",
       "vless " + s255 + ":1 uuid=<16 bytes> vision=false udp=false encryption=- chain=[tls sni=" + s255 +
           " alpn=[] skip=false fp=- reality=- ech=-] mux=-"},
      {R"({"server":")" + s256 + R"(","port":1,"uuid":"0123456789abcdef0123456789abcdef"})",
       "error: vless: server '" + std::string(19, 'a') +
           "…' domain is 256 bytes; max 255 (would be silently truncated — wrong destination, no "
           "diagnostic)"},
      {vless(R"("tls":true,"flow":"xtls-rprx-vision","network":"ws")"),
       "error: vless: flow xtls-rprx-vision only works over `network: tcp` (got 'ws'); Vision hands the "
       "connection "
       "to the raw TLS socket, which a ws transport does not expose, and Xray servers reject it too. Remove "
       "`flow` "
       "or `network`."},
      {vless(R"("flow":"xtls-rprx-vision")"),
       "error: vless: flow xtls-rprx-vision requires `tls: true` (or REALITY); without outer TLS, Vision "
       "splice is "
       "a no-op and the user has no protection."},
      {vless(R"("flow":"xtls-rprx-vision","reality-opts":{"public-key":")" + kKey +
             R"("},"client-fingerprint":"chrome")"),
       "error: vless: reality-opts requires `tls: true`"},
      {vless(R"("tls":true,"reality-opts":{"public-key":")" + kKey + R"("})"),
       "error: vless: REALITY is based on a ClientHello fingerprint, please set a client-fingerprint"},
      {vless(R"("tls":true,"reality-opts":{"public-key":")" + kKey + R"("},"client-fingerprint":"none")"),
       "error: vless: REALITY is based on a ClientHello fingerprint, please set a client-fingerprint"},
      {vless(R"("flow":"xtls-rprx-splice")"),
       "error: vless: flow 'xtls-rprx-splice' is deprecated and insecure; use `flow: xtls-rprx-vision` "
       "instead."},
      {vless(R"("flow":"vision")"),
       "error: vless: unknown flow 'vision'; valid values: '' or 'xtls-rprx-vision'."},
      {vless(R"("flow":"xtls-rprx-vision","encryption":"mlkem768x25519plus.native.0rtt.)" + std::string(43, 'A') + "\""),
       "error: vless: flow xtls-rprx-vision requires an encrypting transport; set `tls: true` or use a "
       "TLS-enforcing network (grpc, h2). Without outer TLS, Vision splice is a no-op and the user has no "
       "protection."},
      {vless(
           R"("flow":"xtls-rprx-vision","encryption":"mlkem768x25519plus.xorpub.1rtt.pad","network":"grpc")"),
       "vless s.example:443 uuid=<16 bytes> vision=true udp=false encryption=xorpub chain=[grpc "
       "service=GunService "
       "authority=s.example] mux=-"},
      {vless(R"("encryption":"aes-128-gcm")"),
       "error: vless: invalid vless encryption value: <11 bytes withheld>"},
      {vless(R"("tls":true,"flow":"xtls-rprx-vision","smux":{"enabled":true})"),
       "error: vless: flow xtls-rprx-vision is incompatible with sing-mux (smux/yamux/h2mux); sing-box and "
       "Xray "
       "reject XTLS + sing-mux. Use `protocol: muxcool` for Vision + multiplexing instead."},
      {vless(R"("tls":true,"flow":"xtls-rprx-vision","smux":{"enabled":true,"protocol":"muxcool"})"),
       "vless s.example:443 uuid=<16 bytes> vision=true udp=false encryption=- chain=[tls sni=s.example "
       "alpn=[] "
       "skip=false fp=- reality=- ech=-] mux={muxcool 4/4/4 padding=false only-tcp=false brutal=-}"},
      {vless(R"("network":"http-upgrade")"),
       "error: vless: unsupported network 'http-upgrade'; valid values: tcp, ws, grpc, h2, httpupgrade, "
       "xhttp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(pp::parse_vless("n", entry(c.json), std::nullopt)), c.want) << c.json;
  }
}

TEST(VlessEntry, Warnings) {
  struct WarnCase {
    std::string json;
    std::vector<std::string> want;
  };
  const std::string plaintext =
      "vless: tls is false and no TLS-enforcing transport is set; traffic will be plaintext (correct "
      "destination, "
      "absent crypto). Set `tls: true` to encrypt.";
  const WarnCase cases[] = {
      {vless(R"("network":"ws")"), {plaintext}},
      {vless(R"("network":"h2")"), {}},
      {vless(R"("tls":true,"flow":"xtls-rprx-vision","udp":true)"),
       {"flow: xtls-rprx-vision applies to TCP only; UDP relays on this proxy ride a per-association "
        "Mux.Cool "
        "substream carrying the flow addon (strict servers reject a bare Cmd::Udp on vision accounts)."}},
      {vless(R"("encryption":"mlkem768x25519plus.native.1rtt.)" + std::string(43, 'A') + "\""), {plaintext}},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture capture;
    EXPECT_TRUE(pp::parse_vless("n", entry(c.json), std::nullopt)) << c.json;
    EXPECT_EQ(warnings(capture), c.want) << c.json;
    for (const auto& r : capture.records()) EXPECT_EQ(*r.field("proxy"), "n");
  }
}

TEST(VlessEntry, TlsAndTransports) {
  std::string headers64;
  for (int i = 0; i < 64; ++i) headers64 += fmt::format(R"("h{:02}":{},)", i, i < 2 ? "\"v\"" : "0");
  headers64.pop_back();
  const Case cases[] = {
      {vless(
           R"("tls":true,"servername":"","alpn":["h2",5,"http/1.1"],"skip-cert-verify":true,"client-fingerprint":"Chrome")"),
       "[tls sni=s.example alpn=[h2,http/1.1] skip=true fp=chrome reality=- ech=-]"},
      {vless(R"("tls":true,"network":"ws","alpn":"h2","servername":"front.example")"),
       "[tls sni=front.example alpn=[http/1.1] skip=false fp=- reality=- ech=- | ws path=/ host=s.example "
       "early-data=-/0]"},
      {vless(
           R"("tls":true,"network":"ws","ws-opts":{"path":"/w","headers":{"host":"x","Host":5},"max-early-data":"1024",
              "early-data-header-name":"Sec-WebSocket-Protocol"})"),
       "[tls sni=s.example alpn=[http/1.1] skip=false fp=- reality=- ech=- | ws path=/w host=s.example "
       "early-data=Sec-WebSocket-Protocol/0]"},
      {vless(R"("tls":true,"network":"ws","ws-opts":{"headers":{"Host":"cdn.example"},"max-early-data":-5})"),
       "[tls sni=s.example alpn=[http/1.1] skip=false fp=- reality=- ech=- | ws path=/ host=cdn.example "
       "early-data=-/0]"},
      {vless(R"("network":"h2","h2-opts":{"host":"one.example"})"), "[h2 path=/ hosts=[s.example]]"},
      {vless(R"("network":"h2","h2-opts":{"host":["a",1,"b"],"path":"/p"})"), "[h2 path=/p hosts=[a,b]]"},
      {vless(R"("network":"h2","h2-opts":{"host":[]})"),
       "error: vless: h2-opts.host must not be empty for proxy 'n' (H2 requires at least one authority "
       "value)"},
      {vless(R"("network":"grpc","servername":"g.example","grpc-opts":{"grpc-service-name":""})"),
       "[grpc service= authority=g.example]"},
      {vless(R"("tls":true,"network":"grpc")"),
       "[tls sni=s.example alpn=[h2] skip=false fp=- reality=- ech=- | grpc service=GunService "
       "authority=s.example]"},
      {vless(R"("tls":true,"network":"httpupgrade","http-upgrade-opts":{"host":"u.example","headers":{)" +
             headers64 + "}}"),
       "[tls sni=s.example alpn=[] skip=false fp=- reality=- ech=- | httpupgrade path=/ host=u.example "
       "headers=[h00:v,h01:v]]"},
      {vless(R"("network":"httpupgrade","http-upgrade-opts":{"headers":{)" + headers64 + R"(,"zz":"z"}})"),
       "error: vless: http-upgrade-opts.headers has 65 entries (max 64)"},
      {vless(R"("network":"tcp")"), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(c.json), c.want) << c.json;

  koru_common::log::Capture capture;
  EXPECT_EQ(chain_of(vless(R"("network":"ws","ws-opts":{"max-early-data":4096})")),
            "[ws path=/ host=s.example early-data=-/2048]");
  EXPECT_EQ(warnings(capture).back(), "ws-opts.max-early-data 4096 exceeds the 2048-byte ceiling; clamped");
}

TEST(VlessEntry, RealityAndEch) {
  const std::string reality_head = R"("tls":true,"client-fingerprint":"chrome","reality-opts":)";
  const std::string ech_config = koru_common::base64::encode_standard(std::vector<std::uint8_t>{1, 2, 3});
  const Case cases[] = {
      {vless(reality_head + R"({"public-key":")" + kKey +
             R"(","short-id":"0a1B","support-x25519mlkem768":true})"),
       "[tls sni=s.example alpn=[] skip=false fp=chrome reality={pk=<32 bytes> sid=0a1b000000000000 pq=true} "
       "ech=-]"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":1234})"),
       "[tls sni=s.example alpn=[] skip=false fp=chrome reality={pk=<32 bytes> sid=1234000000000000 "
       "pq=false} ech=-]"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":""})"),
       "[tls sni=s.example alpn=[] skip=false fp=chrome reality={pk=<32 bytes> sid=0000000000000000 "
       "pq=false} ech=-]"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":"0x1f"})"),
       "error: vless: invalid REALITY short ID"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":"abc"})"),
       "error: vless: invalid REALITY short ID"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":"0123456789abcdef01"})"),
       "error: vless: invalid REALITY short ID"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":-12})"),
       "error: vless: invalid REALITY short ID"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":1.5})"),
       "error: vless: reality-opts.short-id must be a hex string"},
      {vless(reality_head + R"({})"), "error: vless: reality-opts.public-key is required"},
      {vless(reality_head + R"({"public-key":5})"), "error: vless: reality-opts.public-key is required"},
      {vless(reality_head + R"({"public-key":")" + kKey + R"(="})"),
       "error: vless: invalid REALITY public key"},
      {vless(reality_head + R"({"public-key":")" + std::string(42, 'A') + R"(+"})"),
       "error: vless: invalid REALITY public key"},
      {vless(reality_head + R"({"public-key":"AAAA"})"), "error: vless: invalid REALITY public key"},
      {vless(R"("tls":true,"ech-opts":{"enable":true,"config":")" + ech_config + R"("})"),
       "[tls sni=s.example alpn=[] skip=false fp=- reality=- ech=<3 bytes>]"},
      {vless(R"("tls":true,"ech-opts":{"enable":"true","config":"!!"})"),
       "[tls sni=s.example alpn=[] skip=false fp=- reality=- ech=-]"},
      {vless(R"("tls":true,"ech-opts":{"enable":true,"config":"AQID"})"),
       "[tls sni=s.example alpn=[] skip=false fp=- reality=- ech=<3 bytes>]"},
      {vless(R"("tls":true,"ech-opts":{"enable":true,"config":"AQI"})"),
       "error: vless: ech-opts.config base64 decode: invalid length 3"},
      {vless(R"("tls":true,"ech-opts":{"enable":true})"),
       "[tls sni=s.example alpn=[] skip=false fp=- reality=- ech=-]"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(c.json), c.want) << c.json;

  {
    koru_common::log::Capture capture;
    ASSERT_TRUE(pp::parse_vless(
        "n", entry(vless(reality_head + R"({"public-key":")" + kKey + R"(","short-id":1234})")),
        std::nullopt));
    EXPECT_EQ(
        warnings(capture),
        std::vector<std::string>{
            "reality-opts.short-id was given as an unquoted YAML number and coerced to its decimal digits "
            "\"1234\" before hex-decoding; if you wrote a different notation (e.g. `0x1f`) expecting it to "
            "be "
            "read as literal hex digits, quote the value instead (e.g. short-id: \"1f\")"});
  }
  koru_common::log::Capture capture;
  EXPECT_EQ(chain_of(vless(reality_head + R"({"public-key":")" + kKey +
                           R"("},"ech-opts":{"enable":true,"config":"AQID"})")),
            "[tls sni=s.example alpn=[] skip=false fp=chrome reality={pk=<32 bytes> sid=0000000000000000 "
            "pq=false} ech=-]");
  EXPECT_EQ(warnings(capture), std::vector<std::string>{"ech-opts is ignored because reality-opts is set"});
}

TEST(VlessEntry, Xhttp) {
  const auto xhttp = [](std::string_view opts, std::string_view extra = "") {
    return vless(
        fmt::format(R"("network":"xhttp"{}{}{})", opts.empty() ? "" : R"(,"xhttp-opts":)", opts, extra));
  };
  const std::string defaults =
      "[xhttp padding=100-1000 path=/ hosts=[s.example] scheme=http headers=[] "
      "mode=stream-one no-grpc-header=false]";
  const std::string reality =
      R"(,"tls":true,"client-fingerprint":"chrome","reality-opts":{"public-key":")" + kKey + R"("})";
  const Case cases[] = {
      {xhttp(""), defaults},
      {xhttp(R"({"x-padding-bytes":" 100 - 1000 "})"), defaults},
      {xhttp(R"({"x-padding-bytes":[100,1000]})"), defaults},
      {xhttp(R"({"x-padding-bytes":"5-"})"),
       "error: vless: invalid max in x-padding-bytes '5-': cannot parse integer from empty string"},
      {xhttp(R"({"x-padding-bytes":"a-5"})"),
       "error: vless: invalid min in x-padding-bytes 'a-5': invalid digit found in string"},
      {xhttp(R"({"x-padding-bytes":"1-2-3"})"),
       "error: vless: invalid x-padding-bytes range '1-2-3', expected 'min-max'"},
      {xhttp(R"({"x-padding-bytes":[10,5]})"), "error: vless: x-padding-bytes min (10) exceeds max (5)"},
      {xhttp(R"({"x-padding-bytes":[0,65537]})"), "error: vless: x-padding-bytes max (65537) exceeds 65536"},
      {xhttp(R"({"x-padding-bytes":[-1,5]})"), "error: vless: invalid min in x-padding-bytes"},
      {xhttp(R"({"x-padding-bytes":[1]})"), "error: vless: x-padding-bytes array must have 2 elements"},
      {xhttp(R"({"x-padding-bytes":null})"),
       "error: vless: x-padding-bytes must be a 'min-max' string or 2-element integer array"},
      {xhttp(R"({"x-padding-bytes":"7-7","path":"/x","host":"","no-grpc-header":true,"headers":{"A":"1"}})"),
       "[xhttp padding=7-7 path=/x hosts=[] scheme=http headers=[A:1] mode=stream-one no-grpc-header=true]"},
      {xhttp(R"({"host":["a","b"],"mode":"STREAM-ONE"})"),
       "[xhttp padding=100-1000 path=/ hosts=[a,b] scheme=http headers=[] mode=stream-one "
       "no-grpc-header=false]"},
      {xhttp(R"({"host":[]})"), "error: vless: xhttp-opts.host must not be empty"},
      {xhttp(R"({"host":[1]})"), "error: vless: xhttp-opts.host entries must be strings"},
      {xhttp(R"({"host":null})"), "error: vless: xhttp-opts.host must be a string or string array"},
      {xhttp(R"({"mode":"AUTO"})", reality),
       "[tls sni=s.example alpn=[h2] skip=false fp=chrome reality={pk=<32 bytes> sid=0000000000000000 "
       "pq=false} "
       "ech=- | xhttp padding=100-1000 path=/ hosts=[s.example] scheme=https headers=[] mode=stream-one "
       "no-grpc-header=false]"},
      {xhttp(R"({"mode":"AUTO"})"),
       "error: vless: xhttp mode 'AUTO' resolves to 'packet-up' here; only 'stream-one' is implemented"},
      {xhttp(R"({"mode":"auto","downloadSettings":{}})", reality),
       "error: vless: xhttp mode 'auto' resolves to 'stream-up' here; only 'stream-one' is implemented"},
      {xhttp(R"({"mode":""})"),
       "error: vless: xhttp mode '' (treated as 'auto') resolves to 'packet-up' here; only 'stream-one' is "
       "implemented"},
      {xhttp(R"({"mode":"packet-up"})"),
       "error: vless: unsupported xhttp mode 'packet-up'; only 'stream-one' is implemented"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(c.json), c.want) << c.json;
}

TEST(VmessEntry, Keys) {
  const std::string auto_cipher =
      koru_common::cpu::has_aes_instructions() ? "aes-128-gcm" : "chacha20-poly1305";
  const std::string base = "vmess s.example:443 uuid=<16 bytes> cipher=";
  const Case cases[] = {
      {vless(""), base + auto_cipher + " udp=false chain=[] mux=-"},
      {vless(R"("cipher":"none","alterId":"64","udp":true)"), base + "none udp=true chain=[] mux=-"},
      {vless(R"("cipher":"chacha20-poly1305","tls":true,"network":"ws")"),
       base + "chacha20-poly1305 udp=false chain=[tls sni=s.example alpn=[http/1.1] skip=false fp=- "
              "reality=- ech=- "
              "| ws path=/ host=s.example early-data=-/0] mux=-"},
      {vless(R"("cipher":"aes-128-gcm","smux":{"enabled":true,"protocol":"muxcool"})"),
       base + "aes-128-gcm udp=false chain=[] mux={muxcool 4/4/4 padding=false only-tcp=false brutal=-}"},
      {vless(R"("cipher":"zero")"),
       "error: vmess: cipher 'zero' is rejected — it disables body encryption with no visual cue in the "
       "config "
       "(security gap)"},
      {vless(R"("cipher":"Auto")"), "error: vmess: unsupported cipher 'Auto'"},
      {vless(R"("network":"grpc")"), "error: vmess: unsupported network 'grpc'; valid values: tcp, ws"},
      {vless(R"("client-fingerprint":[])"), "error: vmess: client-fingerprint must be a string"},
      {R"({"server":")" + std::string(256, 'a') + R"(","port":1,"uuid":"0123456789abcdef0123456789abcdef"})",
       "error: vmess: server domain is 256 bytes; max 255"},
      {R"({"server":"s","port":1,"uuid":"xyz"})",
       "error: vmess: invalid uuid <3 bytes withheld>: expected 32 hex chars (with or without dashes), got "
       "3"},
      {R"({"server":"s","port":1})", "error: vmess: missing uuid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(pp::parse_vmess("n", entry(c.json), std::nullopt)), c.want) << c.json;

  koru_common::log::Capture capture;
  auto with_alter = pp::parse_vmess("n", entry(vless(R"("alterId":64)")), std::nullopt);
  ASSERT_TRUE(with_alter);
  EXPECT_EQ(outcome(with_alter), outcome(pp::parse_vmess("n", entry(vless(R"("alterId":0)")), std::nullopt)));
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{
                "vmess: alterId=64 is deprecated and coerced to 0; AEAD header mode is always used"});
}

TEST(VlessEntry, Encryption) {
  const std::string x25519 = koru_common::base64::encode_url_nopad(std::vector<std::uint8_t>(32, 7));
  const std::string mlkem = koru_common::base64::encode_url_nopad(std::vector<std::uint8_t>(1184, 9));
  auto r = pp::parse_vless_encryption("mlkem768x25519plus.random.0rtt.pad1." + x25519 + "." + mlkem);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_EQ((*r)->mode, "random");
  EXPECT_TRUE((*r)->zero_rtt);
  EXPECT_EQ((*r)->paddings, std::vector<std::string>{"pad1"});
  ASSERT_EQ((*r)->keys.size(), 2u);
  EXPECT_EQ((*r)->keys[1].size(), 1184u);
  EXPECT_EQ(pp::parse_vless_encryption("none").value(), nullptr);
  EXPECT_EQ(pp::parse_vless_encryption("").value(), nullptr);
  for (const std::string& bad : std::vector<std::string>{
           "mlkem768x25519plus.native", "mlkem768x25519plus.native.1rtt", "mlkem768x25519plus.other.1rtt", "mlkem768x25519plus.native.2rtt",
           "x25519.native.1rtt", "mlkem768x25519plus.native.1rtt." + std::string(30, 'A')}) {
    auto e = pp::parse_vless_encryption(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message,
              fmt::format("vless: invalid vless encryption value: <{} bytes withheld>", bad.size()));
  }
}
