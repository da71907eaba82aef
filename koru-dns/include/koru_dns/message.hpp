#pragma once
// The DNS message codec of the core: names (wire form, compression pointers
// followed with a bound so that a loop can never hang a decode), header,
// questions, resource records with typed views of the ones the core reads
// (A, AAAA, CNAME, SOA, HTTPS and SVCB), and the EDNS OPT record.
//
// Names are kept in uncompressed wire form (length-prefixed labels ending in
// the root label), so two names compare label by label with one byte
// comparison; `equals_ignore_case` folds ASCII letters. Records whose data
// holds names (CNAME, NS, PTR, DNAME, MX, SOA, SVCB, HTTPS) are stored with
// those names decompressed, so that every record stands on its own once it
// has left the message it came in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "koru_common/result.hpp"

namespace koru_dns::message {

using Bytes = std::vector<std::uint8_t>;

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t DNAME = 39;
inline constexpr std::uint16_t OPT = 41;
inline constexpr std::uint16_t SVCB = 64;
inline constexpr std::uint16_t HTTPS = 65;
}  // namespace type

inline constexpr std::uint16_t kClassIn = 1;

namespace rcode {
inline constexpr std::uint16_t NoError = 0;
inline constexpr std::uint16_t FormErr = 1;
inline constexpr std::uint16_t ServFail = 2;
inline constexpr std::uint16_t NxDomain = 3;
inline constexpr std::uint16_t NotImp = 4;
inline constexpr std::uint16_t Refused = 5;
}  // namespace rcode

// "NOERROR", "SERVFAIL", "NXDOMAIN", ...; "RCODE<n>" for codes without a name.
std::string rcode_name(std::uint16_t code);

inline constexpr std::uint8_t kOpcodeQuery = 0;

// A failure to decode or encode a message; the text says what was wrong.
struct CodecError {
  std::string text;
  const std::string& message() const noexcept { return text; }
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using CodecResult = koru_common::Result<T, CodecError>;

class Name {
 public:
  // The root name.
  Name() : wire_(1, '\0') {}

  // Presentation text to a name: labels separated by ".", one trailing "."
  // allowed, "." alone the root. Labels of 1 to 63 bytes of printable ASCII
  // (no blanks), at most 255 bytes in wire form. Nothing is converted.
  static CodecResult<Name> from_ascii(std::string_view text);
  // The same after converting Unicode labels to their ASCII (punycode) form
  // (IDNA2008 with the UTS 46 mapping); a text that is ASCII already goes to
  // from_ascii unchanged.
  static CodecResult<Name> from_unicode(std::string_view text);
  // Uncompressed wire form to a name (validated).
  static CodecResult<Name> from_wire(std::string_view wire);

  // Uncompressed wire form, root label included.
  const std::string& wire() const noexcept { return wire_; }
  // "www.example.com." (the root is "."); bytes outside printable ASCII and
  // the characters "." and "\" inside labels are escaped as \DDD and \c.
  std::string to_string() const;
  // The same without the trailing dot (the root stays ".").
  std::string to_text() const;
  std::size_t label_count() const noexcept;
  bool is_root() const noexcept { return wire_.size() == 1; }

  // Label by label, ASCII letters folded to lower case.
  bool equals_ignore_case(const Name& other) const noexcept;
  // A copy with ASCII letters lowered.
  Name lowered() const;
  friend bool operator==(const Name&, const Name&) = default;

 private:
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = kOpcodeQuery;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool ad = false;
  bool cd = false;
  // The full response code: the header's 4 bits, plus the OPT record's upper
  // 8 bits when the message has one.
  std::uint16_t rcode = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  Name name;
  std::uint16_t qtype = type::A;
  std::uint16_t qclass = kClassIn;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Soa {
  Name mname;
  Name rname;
  std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};

// One service parameter of an SVCB or HTTPS record (RFC 9460), value raw.
struct SvcParam {
  std::uint16_t key = 0;
  Bytes value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};

namespace svc_key {
inline constexpr std::uint16_t Mandatory = 0;
inline constexpr std::uint16_t Alpn = 1;
inline constexpr std::uint16_t NoDefaultAlpn = 2;
inline constexpr std::uint16_t Port = 3;
inline constexpr std::uint16_t Ipv4Hint = 4;
inline constexpr std::uint16_t Ech = 5;
inline constexpr std::uint16_t Ipv6Hint = 6;
}  // namespace svc_key

struct Svcb {
  std::uint16_t priority = 0;
  Name target;
  std::vector<SvcParam> params;  // in record order
  // The value of the first parameter with `key`, if any.
  const SvcParam* find(std::uint16_t key) const noexcept;
  // Record data in wire form (target uncompressed).
  Bytes encode() const;
};

struct Record {
  Name name;
  std::uint16_t rtype = type::A;
  std::uint16_t rclass = kClassIn;
  std::uint32_t ttl = 0;
  Bytes rdata;  // names inside decompressed (see the file comment)

  // Typed views; none when the record is of another type or its data is
  // malformed.
  std::optional<asio::ip::address> address() const;  // A, AAAA
  std::optional<Name> target() const;                // CNAME, NS, PTR, DNAME
  std::optional<Soa> soa() const;
  std::optional<Svcb> svcb() const;  // SVCB, HTTPS

  static Record a(Name name, std::uint32_t ttl, const asio::ip::address_v4& ip);
  static Record aaaa(Name name, std::uint32_t ttl, const asio::ip::address_v6& ip);
  static Record cname(Name name, std::uint32_t ttl, const Name& target);
  static Record soa(Name name, std::uint32_t ttl, const Soa& soa);
  friend bool operator==(const Record&, const Record&) = default;
};

struct EdnsOption {
  std::uint16_t code = 0;
  Bytes data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The OPT pseudo-record (RFC 6891). Its extended response code bits live in
// Header::rcode.
struct Edns {
  std::uint16_t udp_size = 512;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::vector<EdnsOption> options;
  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // the OPT record is in `edns`, not here
  std::optional<Edns> edns;
  friend bool operator==(const Message&, const Message&) = default;
};

// Largest message any transport carries.
inline constexpr std::size_t kMaxMessageSize = 65535;

// Decodes one message. Fails on anything short, a name longer than 255
// bytes, a label type other than plain or pointer, a pointer that does not
// point backwards (which also rules out loops), more than one OPT record, or
// record data that does not fit its type. Bytes after the last record are
// ignored.
CodecResult<Message> decode(std::span<const std::uint8_t> bytes);

// Encodes a message without name compression, the OPT record last among the
// additionals. Fails when the result would exceed 65535 bytes.
CodecResult<Bytes> encode(const Message& message);

// A query: `id`, RD set, one question, no records, no OPT record.
Message make_query(std::uint16_t id, Question question);

}  // namespace koru_dns::message
