/*
 * Converts DNS messages between wire bytes and structs, and names between text and wire form.
 * Decoding moves one reader across the buffer through header, questions and three record sections,
 * and expands compressed names on the way, so the typed record accessors can later work without
 * the message. The OPT record is lifted out of the additional section into its own field, and
 * encoding puts it back as the last record. Names are written uncompressed. Errors are returned as
 * values, and the first one ends the conversion.
 */
#include "koru_dns/message.hpp"

#include <idn2.h>

#include <fmt/format.h>

namespace koru_dns::message {
namespace {

using koru_common::fail;

// Counts the length bytes and the closing zero byte, not just the characters.
constexpr std::size_t kMaxNameWire = 255;
constexpr std::size_t kMaxLabel = 63;
// More pointer hops than a 255-byte name can have labels means a loop.
constexpr int kMaxPointerHops = 128;

CodecError error(std::string text) { return CodecError{std::move(text)}; }

// Folds ASCII letters alone and ignores the locale, so other bytes in a label compare exactly.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Network byte order: 0x1234 is written as 0x12, 0x34.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Reads a message front to back; names follow pointers within `msg`.
class Reader {
 public:
  // Borrows the buffer, which must outlive the reader. A start position beyond its end is not
  // allowed, because remaining() subtracts unsigned values and would wrap.
  explicit Reader(std::span<const std::uint8_t> msg, std::size_t pos = 0) : msg_(msg), pos_(pos) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return msg_.size() - pos_; }

  // The reads test the length before touching a byte, and a failed u8, u16 or take leaves the
  // position where it was.
  CodecResult<std::uint8_t> u8() {
    if (remaining() < 1) return fail(error("unexpected end of message"));
    return msg_[pos_++];
  }
  CodecResult<std::uint16_t> u16() {
    if (remaining() < 2) return fail(error("unexpected end of message"));
    const auto v = static_cast<std::uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // If the second half is missing, the first two bytes have already been consumed; callers give up
  // on any failure, so this does not matter to them.
  CodecResult<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return fail(hi.error());
    auto lo = u16();
    if (!lo) return fail(lo.error());
    return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
  }
  // Returns a view into the message, not a copy. Comparing with remaining() avoids an overflow
  // that pos_ + n could have.
  CodecResult<std::span<const std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return fail(error("unexpected end of message"));
    auto s = msg_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A possibly compressed name. Every pointer must point before the place
  // it was read from, so a chain of them always ends.
  CodecResult<Name> name() {
    // Collects the expanded name. With "example.com" at 12 and "www" plus a pointer to 12 at 40,
    // it gathers www, jumps to 12, gathers the rest, and leaves pos_ at 46.
    std::string wire;
    std::size_t at = pos_;
    bool jumped = false;
    int hops = 0;
    while (true) {
      if (at >= msg_.size()) return fail(error("unexpected end of message in name"));
      const std::uint8_t len = msg_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= msg_.size()) return fail(error("unexpected end of message in name"));
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to byte
        // 12, right behind the header.
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | msg_[at + 1];
        if (target >= at) return fail(error("name compression pointer does not point backwards"));
        if (++hops > kMaxPointerHops) return fail(error("name compression loop"));
        // Reading resumes behind the first pointer, wherever later ones lead, so just that one
        // sets the position.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // The top bits 11 mark a pointer and 00 a label; 01 and 10 end up here.
      if ((len & 0xC0) != 0) return fail(error(fmt::format("unsupported label type 0x{:02x}", len & 0xC0)));
      if (at + 1 + len > msg_.size()) return fail(error("unexpected end of message in name"));
      // The zero byte that ends a name passes through here as well, so wire includes its
      // terminator.
      wire.push_back(static_cast<char>(len));
      wire.append(reinterpret_cast<const char*>(msg_.data() + at + 1), len);
      // Also ends loops that pass over labels. A label "a" at 12 followed by a pointer at 14 back
      // to 12 does point backwards, but adds 2 bytes each time round; the 128th copy makes 256 and
      // fails.
      if (wire.size() > kMaxNameWire) return fail(error("name longer than 255 bytes"));
      at += 1 + len;
      if (len == 0) break;
    }
    if (!jumped) pos_ = at;
    auto n = Name::from_wire(wire);
    if (!n) return fail(n.error());
    return std::move(*n);
  }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t pos_;
};

// Record data with its names decompressed, for the types that hold names.
CodecResult<Bytes> read_rdata(std::span<const std::uint8_t> msg, std::size_t start, std::size_t len,
                              std::uint16_t rtype) {
  // The reader covers the whole message, because compression pointers count from its start. It
  // therefore does not stop at the end of the record, and the comparisons with end have to do
  // that.
  Reader r(msg, start);
  // The caller must have checked that start + len lies within the message, as read_record does;
  // rest() copies up to end without a test of its own.
  const std::size_t end = start + len;
  Bytes out;
  const auto name = [&]() -> CodecResult<void> {
    auto n = r.name();
    if (!n) return fail(n.error());
    // A name can start inside the record and run on into the next one, which shows only after it
    // has been read.
    if (r.pos() > end) return fail(error("record data overruns its length"));
    put_bytes(out, n->wire());
    return {};
  };
  const auto rest = [&]() {
    out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(r.pos()),
               msg.begin() + static_cast<std::ptrdiff_t>(end));
  };
  switch (rtype) {
    case type::CNAME:
    case type::NS:
    case type::PTR:
    case type::DNAME:
      if (auto ok = name(); !ok) return fail(ok.error());
      if (r.pos() != end) return fail(error("record data longer than its name"));
      return out;
    case type::MX: {
      auto pref = r.take(2);
      // take() succeeds as long as the message has two bytes left, so a record shorter than that
      // is caught by the position test.
      if (!pref || r.pos() > end) return fail(error("malformed MX record"));
      out.insert(out.end(), pref->begin(), pref->end());
      if (auto ok = name(); !ok) return fail(ok.error());
      if (r.pos() != end) return fail(error("malformed MX record"));
      return out;
    }
    case type::SOA:
      if (auto ok = name(); !ok) return fail(ok.error());
      if (auto ok = name(); !ok) return fail(ok.error());
      // The subtraction cannot wrap, since name() has already refused positions beyond end. The 20
      // bytes are five 32-bit numbers.
      if (end - r.pos() != 20) return fail(error("malformed SOA record"));
      rest();
      return out;
    case type::SVCB:
    case type::HTTPS: {
      auto prio = r.take(2);
      if (!prio || r.pos() > end) return fail(error("malformed SVCB record"));
      out.insert(out.end(), prio->begin(), prio->end());
      if (auto ok = name(); !ok) return fail(ok.error());
      // The parameters are copied as they stand; Record::svcb() checks their structure when
      // someone asks for them.
      rest();
      return out;
    }
    default: {
      // Data of other types is kept byte for byte, without looking for names in it.
      auto raw = r.take(len);
      if (!raw) return fail(raw.error());
      return Bytes(raw->begin(), raw->end());
    }
  }
}

CodecResult<Record> read_record(Reader& r, std::span<const std::uint8_t> msg) {
  Record rec;
  auto name = r.name();
  if (!name) return fail(name.error());
  rec.name = std::move(*name);
  auto rtype = r.u16();
  auto rclass = r.u16();
  auto ttl = r.u32();
  auto rdlen = r.u16();
  // One test serves all four reads, as nothing has been used before it.
  if (!rtype || !rclass || !ttl || !rdlen) return fail(error("unexpected end of message in record"));
  if (r.remaining() < *rdlen) return fail(error("record data overruns the message"));
  rec.rtype = *rtype;
  rec.rclass = *rclass;
  rec.ttl = *ttl;
  // read_rdata has a reader of its own, so r still stands at the start of the data and is then
  // moved on by the stated length.
  auto data = read_rdata(msg, r.pos(), *rdlen, rec.rtype);
  if (!data) return fail(data.error());
  rec.rdata = std::move(*data);
  (void)r.take(*rdlen);
  return rec;
}

void put_record(Bytes& out, const Record& rec) {
  put_bytes(out, rec.name.wire());
  put16(out, rec.rtype);
  put16(out, rec.rclass);
  put32(out, rec.ttl);
  // The length is that of the expanded data and can exceed the one received. The cap does not come
  // into play, because encode refuses longer data first.
  put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(rec.rdata.size(), 0xFFFF)));
  out.insert(out.end(), rec.rdata.begin(), rec.rdata.end());
}

// Leaves out the space (0x20) and DEL (0x7F) as well as control and non-ASCII bytes.
bool printable_label_byte(unsigned char c) noexcept { return c > 0x20 && c < 0x7F; }

}  // namespace

std::string rcode_name(std::uint16_t code) {
  static constexpr std::string_view kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                                "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                                "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI"};
  // The position in the table is the code, so new names must keep the order. 3 gives NXDOMAIN, and
  // 12, just past the table, gives RCODE12.
  if (code < std::size(kNames)) return std::string(kNames[code]);
  if (code == 16) return "BADVERS";
  return fmt::format("RCODE{}", code);
}

// ---- Name ----------------------------------------------------------------

CodecResult<Name> Name::from_ascii(std::string_view text) {
  if (text == ".") return Name();
  if (text.empty()) return fail(error("empty name"));
  // Removes one closing dot, so "a.b." equals "a.b", while "a.." keeps a dot and fails on its
  // empty label.
  if (text.back() == '.') text.remove_suffix(1);
  std::string wire;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty()) return fail(error(fmt::format("empty label in name '{}'", text)));
    if (label.size() > kMaxLabel)
      return fail(error(fmt::format("label longer than 63 bytes in name '{}'", text)));
    // A backslash is an ordinary byte here, so the escapes that to_text writes are not turned back
    // into the bytes they stand for.
    for (char c : label)
      if (!printable_label_byte(static_cast<unsigned char>(c)))
        return fail(error(fmt::format("name '{}' is not printable ASCII", text)));
    // "a.bc" becomes 1 'a' 2 'b' 'c', and the zero byte follows after the loop.
    wire.push_back(static_cast<char>(label.size()));
    wire.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  wire.push_back('\0');
  if (wire.size() > kMaxNameWire) return fail(error("name longer than 255 bytes"));
  return Name(std::move(wire));
}

CodecResult<Name> Name::from_unicode(std::string_view text) {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII names skip the conversion and keep their letter case.
  if (ascii) return from_ascii(text);
  // The library wants a null-terminated string, which a string_view does not promise.
  const std::string input(text);
  char* out = nullptr;
  // The library allocates the result, and it must be released with idn2_free on both paths.
  // "bücher.example" comes back as "xn--bcher-kva.example".
  const int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    if (out != nullptr) idn2_free(out);
    return fail(error(fmt::format("invalid internationalised name '{}': {}", text, idn2_strerror(rc))));
  }
  // Copied before the buffer is freed, since from_ascii reads it afterwards.
  std::string converted(out);
  idn2_free(out);
  return from_ascii(converted);
}

// Establishes what the other methods rely on when they walk wire_ without bounds checks: labels
// that fit, then a single zero byte at the very end. The bytes within labels are not restricted.
CodecResult<Name> Name::from_wire(std::string_view wire) {
  if (wire.empty() || wire.size() > kMaxNameWire) return fail(error("malformed name"));
  std::size_t at = 0;
  while (true) {
    if (at >= wire.size()) return fail(error("malformed name"));
    const auto len = static_cast<unsigned char>(wire[at]);
    // Refuses compression pointers too, as their first byte is at least 0xC0.
    if (len > kMaxLabel) return fail(error("malformed name"));
    if (len == 0) {
      // Bytes after the terminator make the input malformed, so callers must pass exactly one
      // name.
      if (at + 1 != wire.size()) return fail(error("malformed name"));
      break;
    }
    at += 1 + len;
  }
  return Name(std::string(wire));
}

std::string Name::to_text() const {
  if (is_root()) return ".";
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto len = static_cast<unsigned char>(wire_[at]);
    if (len == 0) break;
    if (!out.empty()) out.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      const auto c = static_cast<unsigned char>(wire_[at + 1 + i]);
      // A dot inside a label would otherwise read as a separator: the labels "a.b" and "c" give
      // a\.b.c.
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (!printable_label_byte(c)) {
        // Three decimal digits, so a space becomes \032.
        out += fmt::format("\\{:03}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    at += 1 + len;
  }
  return out;
}

std::string Name::to_string() const {
  // Without this case the root would come out as two dots.
  if (is_root()) return ".";
  return to_text() + ".";
}

std::size_t Name::label_count() const noexcept {
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < wire_.size() && wire_[at] != '\0') {
    ++n;
    at += 1 + static_cast<unsigned char>(wire_[at]);
  }
  return n;
}

bool Name::equals_ignore_case(const Name& other) const noexcept {
  // Length bytes are at most 63, below every letter, so folding the whole
  // wire form compares labels and their boundaries at once.
  if (wire_.size() != other.wire_.size()) return false;
  for (std::size_t i = 0; i < wire_.size(); ++i)
    if (lower(wire_[i]) != lower(other.wire_[i])) return false;
  return true;
}

Name Name::lowered() const {
  std::string w = wire_;
  for (char& c : w) c = lower(c);
  return Name(std::move(w));
}

// ---- Records -------------------------------------------------------------

std::optional<asio::ip::address> Record::address() const {
  // The length is tested before the copy because b has room for exactly four bytes; an A record of
  // another length yields none.
  if (rtype == type::A && rdata.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(rdata.begin(), rdata.end(), b.begin());
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (rtype == type::AAAA && rdata.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(rdata.begin(), rdata.end(), b.begin());
    return asio::ip::address(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

std::optional<Name> Record::target() const {
  // These four types hold a single name and nothing else, which is what from_wire demands. It
  // works without the message because read_rdata has already expanded the name.
  if (rtype != type::CNAME && rtype != type::NS && rtype != type::PTR && rtype != type::DNAME)
    return std::nullopt;
  auto n = Name::from_wire(std::string_view(reinterpret_cast<const char*>(rdata.data()), rdata.size()));
  if (!n) return std::nullopt;
  return std::move(*n);
}

namespace {
// A name at the front of `data` in uncompressed wire form, and its length.
std::optional<std::pair<Name, std::size_t>> leading_name(std::span<const std::uint8_t> data) {
  std::size_t at = 0;
  while (at < data.size() && data[at] != 0) at += 1 + data[at];
  // Catches both a missing terminator and a length byte that leads past the end: 3 'w' 'w' moves
  // at to 4 in 3 bytes of data.
  if (at >= data.size()) return std::nullopt;
  auto n = Name::from_wire(std::string_view(reinterpret_cast<const char*>(data.data()), at + 1));
  if (!n) return std::nullopt;
  return std::make_pair(std::move(*n), at + 1);
}
}  // namespace

std::optional<Soa> Record::soa() const {
  if (rtype != type::SOA) return std::nullopt;
  std::span<const std::uint8_t> d(rdata);
  auto m = leading_name(d);
  if (!m) return std::nullopt;
  d = d.subspan(m->second);
  auto r = leading_name(d);
  if (!r) return std::nullopt;
  d = d.subspan(r->second);
  // With exactly 20 bytes left, the five u32 reads below cannot fail and are dereferenced
  // unchecked.
  if (d.size() != 20) return std::nullopt;
  Reader nums(d);
  Soa soa{std::move(m->first), std::move(r->first)};
  soa.serial = *nums.u32();
  soa.refresh = *nums.u32();
  soa.retry = *nums.u32();
  soa.expire = *nums.u32();
  soa.minimum = *nums.u32();
  return soa;
}

// Returns the first parameter with the key. The pointer refers into params and is valid until that
// vector changes.
const SvcParam* Svcb::find(std::uint16_t key) const noexcept {
  for (const SvcParam& p : params)
    if (p.key == key) return &p;
  return nullptr;
}

Bytes Svcb::encode() const {
  Bytes out;
  put16(out, priority);
  put_bytes(out, target.wire());
  // Parameters are written in the order they are held, without sorting.
  for (const SvcParam& p : params) {
    put16(out, p.key);
    put16(out, static_cast<std::uint16_t>(p.value.size()));
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  return out;
}

std::optional<Svcb> Record::svcb() const {
  if (rtype != type::SVCB && rtype != type::HTTPS) return std::nullopt;
  // The smallest record is two priority bytes and the single zero byte of a root target.
  if (rdata.size() < 3) return std::nullopt;
  Svcb out;
  out.priority = static_cast<std::uint16_t>((rdata[0] << 8) | rdata[1]);
  std::span<const std::uint8_t> d(rdata);
  auto t = leading_name(d.subspan(2));
  if (!t) return std::nullopt;
  out.target = std::move(t->first);
  // leading_name counted from behind the priority, hence the added 2: with a root target the
  // parameters start at byte 3.
  Reader r(d, 2 + t->second);
  while (r.remaining() > 0) {
    auto key = r.u16();
    auto len = r.u16();
    // One parameter cut short discards the record as a whole, including the parameters already
    // read.
    if (!key || !len) return std::nullopt;
    auto value = r.take(*len);
    if (!value) return std::nullopt;
    out.params.push_back(SvcParam{*key, Bytes(value->begin(), value->end())});
  }
  return out;
}

Record Record::a(Name name, std::uint32_t ttl, const asio::ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  return Record{std::move(name), type::A, kClassIn, ttl, Bytes(b.begin(), b.end())};
}

Record Record::aaaa(Name name, std::uint32_t ttl, const asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  return Record{std::move(name), type::AAAA, kClassIn, ttl, Bytes(b.begin(), b.end())};
}

Record Record::cname(Name name, std::uint32_t ttl, const Name& target) {
  const std::string& w = target.wire();
  // Stored as uncompressed wire bytes, the form that target() reads back.
  return Record{std::move(name), type::CNAME, kClassIn, ttl, Bytes(w.begin(), w.end())};
}

Record Record::soa(Name name, std::uint32_t ttl, const Soa& soa) {
  Bytes data;
  put_bytes(data, soa.mname.wire());
  put_bytes(data, soa.rname.wire());
  // The order is fixed by the wire format and must match the reads in the soa() accessor.
  for (std::uint32_t v : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum}) put32(data, v);
  return Record{std::move(name), type::SOA, kClassIn, ttl, std::move(data)};
}

// ---- Messages ------------------------------------------------------------

CodecResult<Message> decode(std::span<const std::uint8_t> bytes) {
  // Covers the six 16-bit header reads below, which are dereferenced without a check.
  if (bytes.size() < 12) return fail(error("message shorter than its 12-byte header"));
  Reader r(bytes);
  Message m;
  m.header.id = *r.u16();
  // As an example, 0x8183 means a response (0x8000) with rd (0x0100), ra (0x0080) and response
  // code 3.
  const std::uint16_t flags = *r.u16();
  m.header.qr = (flags & 0x8000) != 0;
  m.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  m.header.aa = (flags & 0x0400) != 0;
  m.header.tc = (flags & 0x0200) != 0;
  m.header.rd = (flags & 0x0100) != 0;
  m.header.ra = (flags & 0x0080) != 0;
  m.header.ad = (flags & 0x0020) != 0;
  m.header.cd = (flags & 0x0010) != 0;
  m.header.rcode = flags & 0x000F;
  const std::uint16_t qd = *r.u16();
  const std::uint16_t an = *r.u16();
  const std::uint16_t ns = *r.u16();
  const std::uint16_t ar = *r.u16();

  // The counts come from the sender and no memory is reserved for them; a count larger than the
  // message can hold fails at the first entry that is missing.
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return fail(name.error());
    q.name = std::move(*name);
    auto qt = r.u16();
    auto qc = r.u16();
    if (!qt || !qc) return fail(error("unexpected end of message in question"));
    q.qtype = *qt;
    q.qclass = *qc;
    m.questions.push_back(std::move(q));
  }
  const auto section = [&](std::uint16_t count, std::vector<Record>& into,
                           bool additional) -> CodecResult<void> {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r, bytes);
      if (!rec) return fail(rec.error());
      // An OPT record in the answer or authority section is kept as an ordinary record.
      if (additional && rec->rtype == type::OPT) {
        if (m.edns) return fail(error("more than one OPT record"));
        if (!rec->name.is_root()) return fail(error("OPT record with a non-root owner"));
        Edns e;
        // OPT reuses the fixed fields: the class is the UDP size, and the TTL holds the upper
        // response code bits, the version and the flags.
        e.udp_size = rec->rclass;
        // The TTL's top byte supplies bits 4 to 11: 1 there with 0 in the header gives 16,
        // BADVERS.
        m.header.rcode = static_cast<std::uint16_t>(m.header.rcode | ((rec->ttl >> 24) << 4));
        e.version = static_cast<std::uint8_t>(rec->ttl >> 16);
        e.dnssec_ok = (rec->ttl & 0x8000) != 0;
        // Borrows the record's data, which lives until the end of this iteration, so option values
        // are copied out.
        Reader opts(rec->rdata);
        while (opts.remaining() > 0) {
          auto code = opts.u16();
          auto len = opts.u16();
          if (!code || !len) return fail(error("malformed EDNS option"));
          auto data = opts.take(*len);
          if (!data) return fail(error("malformed EDNS option"));
          e.options.push_back(EdnsOption{*code, Bytes(data->begin(), data->end())});
        }
        m.edns = std::move(e);
        continue;
      }
      into.push_back(std::move(*rec));
    }
    return {};
  };
  // The sections must be read in wire order, as they share one reader. Bytes behind the last
  // counted record are left unread.
  if (auto ok = section(an, m.answers, false); !ok) return fail(ok.error());
  if (auto ok = section(ns, m.authorities, false); !ok) return fail(ok.error());
  if (auto ok = section(ar, m.additionals, true); !ok) return fail(ok.error());
  return m;
}

CodecResult<Bytes> encode(const Message& m) {
  Bytes out;
  out.reserve(512);
  const Header& h = m.header;
  put16(out, h.id);
  std::uint16_t flags = 0;
  if (h.qr) flags |= 0x8000;
  flags |= static_cast<std::uint16_t>((h.opcode & 0x0F) << 11);
  if (h.aa) flags |= 0x0400;
  if (h.tc) flags |= 0x0200;
  if (h.rd) flags |= 0x0100;
  if (h.ra) flags |= 0x0080;
  if (h.ad) flags |= 0x0020;
  if (h.cd) flags |= 0x0010;
  flags |= h.rcode & 0x000F;
  // The header has room for 4 bits, so a code such as 16 needs the OPT record to carry the rest.
  if (h.rcode > 0x0F && !m.edns) return fail(error("extended response code without an OPT record"));
  put16(out, flags);
  const auto count = [](std::size_t n) -> CodecResult<std::uint16_t> {
    if (n > 0xFFFF) return fail(error("too many entries in a section"));
    return static_cast<std::uint16_t>(n);
  };
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(),
                        m.additionals.size() + (m.edns ? 1 : 0)}) {
    auto c = count(n);
    if (!c) return fail(c.error());
    put16(out, *c);
  }
  for (const Question& q : m.questions) {
    put_bytes(out, q.name.wire());
    put16(out, q.qtype);
    put16(out, q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const Record& rec : *section) {
      if (rec.rdata.size() > 0xFFFF) return fail(error("record data longer than 65535 bytes"));
      put_record(out, rec);
    }
  if (m.edns) {
    // The owner name stays at its default, the root, which decode requires of an OPT record.
    Record opt;
    opt.rtype = type::OPT;
    opt.rclass = m.edns->udp_size;
    // The reverse of decode: code 16 puts 1 into the top byte, while the header keeps the low four
    // bits, here 0.
    opt.ttl = (static_cast<std::uint32_t>(h.rcode >> 4) << 24) |
              (static_cast<std::uint32_t>(m.edns->version) << 16) | (m.edns->dnssec_ok ? 0x8000u : 0u);
    for (const EdnsOption& o : m.edns->options) {
      put16(opt.rdata, o.code);
      put16(opt.rdata, static_cast<std::uint16_t>(o.data.size()));
      opt.rdata.insert(opt.rdata.end(), o.data.begin(), o.data.end());
    }
    // An option too long for its own 16-bit length also pushes the total over this limit, so one
    // test covers both.
    if (opt.rdata.size() > 0xFFFF) return fail(error("EDNS options longer than 65535 bytes"));
    put_record(out, opt);
  }
  // Checked on the finished bytes. A message that is too long is an error; it is not shortened,
  // and tc is not set.
  if (out.size() > kMaxMessageSize) return fail(error("message longer than 65535 bytes"));
  return out;
}

Message make_query(std::uint16_t id, Question question) {
  Message m;
  m.header.id = id;
  // Asks the server to resolve recursively. No EDNS is attached; a caller that wants it sets
  // m.edns before encoding.
  m.header.rd = true;
  m.questions.push_back(std::move(question));
  return m;
}

}  // namespace koru_dns::message
