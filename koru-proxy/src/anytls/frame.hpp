#pragma once
// The AnyTLS wire: frames with a 7-byte header (command, stream id, data
// length; big-endian), the settings text of Settings/ServerSettings payloads
// and padding schemes, the padding factory that shapes a session's first
// writes, and the error type of the session layer.
//
//   frame: cmd(1) stream_id(4) len(2) payload(len)

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>

namespace koru_proxy::anytls {

enum class Command : std::uint8_t {
  Waste = 0,
  Syn = 1,
  Push = 2,
  Fin = 3,
  Settings = 4,
  Alert = 5,
  UpdatePaddingScheme = 6,
  SynAck = 7,
  HeartRequest = 8,
  HeartResponse = 9,
  ServerSettings = 10,
};

// Values 0..10 give their command; any other byte is read as Waste.
Command command_from_byte(std::uint8_t b) noexcept;
std::string_view to_string(Command c) noexcept;
// Every command but Waste and Push.
constexpr bool is_control(Command c) noexcept { return (static_cast<std::uint8_t>(c) & 0x0D) != 0; }

inline constexpr std::size_t kHeaderLen = 7;
// A Push frame carries at most this much; other commands up to 65535.
inline constexpr std::size_t kMaxPushPayload = 0xFFF9;
inline constexpr std::size_t kMaxPayload = 0xFFFF;

struct Frame {
  Command command = Command::Waste;
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> payload;
};

std::array<std::uint8_t, kHeaderLen> header(Command c, std::uint32_t stream_id, std::size_t len) noexcept;

// Appends the frame; refuses a payload over 65535 bytes (nothing appended).
koru_common::IoResult<void> encode(const Frame& frame, std::vector<std::uint8_t>& out);

// Cuts frames off the front of received bytes. Only the 7 header bytes are
// ever shown in its trace, never payload. The receive loop reads straight
// into its buffer (room(), then commit()); what is left of a frame cut short
// moves to the front only when the room at the end runs short.
class FrameDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // At least `n` bytes to read into, after the buffered ones.
  std::span<std::uint8_t> room(std::size_t n);
  // `n` bytes of the room were filled.
  void commit(std::size_t n) noexcept { end_ += n; }
  // The next whole frame, or nothing while more bytes are needed.
  std::optional<Frame> next();
  std::size_t buffered() const noexcept { return end_ - begin_; }

 private:
  void reserve(std::size_t n);
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Tls,
    Protocol,
    AuthenticationFailed,
    StreamNotFound,
    SessionClosed,
    StreamClosed,
    InvalidFrame,
    PaddingScheme,
    Config,
  };
  static Error io(koru_common::IoError e) { return Error(Kind::Io, {}, std::move(e)); }
  static Error tls(std::string t) { return Error(Kind::Tls, std::move(t)); }
  static Error protocol(std::string t) { return Error(Kind::Protocol, std::move(t)); }
  static Error session_closed() { return Error(Kind::SessionClosed); }
  static Error stream_closed() { return Error(Kind::StreamClosed); }
  static Error stream_not_found(std::uint32_t id) {
    Error e(Kind::StreamNotFound);
    e.id_ = id;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  const koru_common::IoError& io_error() const noexcept { return io_; }
  const std::string& text() const noexcept { return text_; }
  std::string display() const;
  // The copy one of several waiters gets: I/O and Protocol errors keep what
  // they say, every other error becomes SessionClosed.
  Error copy_for_waiter() const;
  // As an I/O error of a byte stream: kind other with the display text.
  koru_common::IoError to_io() const;

 private:
  explicit Error(Kind k, std::string t = {}, koru_common::IoError io = {})
      : kind_(k), text_(std::move(t)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  koru_common::IoError io_;
  std::uint32_t id_ = 0;
};

template <class T>
using Result = koru_common::Result<T, Error>;

// The settings text: lines "key=value" split at the first "=", "\r\n" read
// as "\n", lines without "=" skipped, the last of a key counts.
std::map<std::string, std::string> parse_settings_text(std::span<const std::uint8_t> bytes);
std::string format_settings_text(const std::vector<std::pair<std::string, std::string>>& entries);

// A parsed padding scheme; immutable and shared.
class PaddingFactory {
 public:
  static constexpr std::int32_t kCheck = -1;
  static koru_common::Result<std::shared_ptr<const PaddingFactory>, std::string> create(
      std::span<const std::uint8_t> scheme);
  static std::shared_ptr<const PaddingFactory> default_factory();

  // Record sizes of packet `n` (kCheck for a check mark); empty without a line.
  std::vector<std::int32_t> record_sizes(std::uint32_t n) const;
  std::uint32_t stop() const noexcept { return stop_; }
  const std::string& md5() const noexcept { return md5_; }
  const std::vector<std::uint8_t>& raw() const noexcept { return raw_; }

 private:
  struct Item {
    bool check = false;
    std::uint16_t lo = 0;
    std::uint16_t hi = 0;
  };
  std::vector<std::uint8_t> raw_;
  std::string md5_;
  std::uint32_t stop_ = 0;
  std::unordered_map<std::string, std::vector<Item>> table_;
};

inline constexpr std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

// Lowercase hex MD5 of `bytes`.
std::string md5_hex(std::span<const std::uint8_t> bytes);

// The padded write plan of one buffer: the writes (in order) that carry
// `data` shaped by `sizes` (a packet's record sizes). A Waste frame fills a
// record only when it needs at least one payload byte (s > R + 7).
std::vector<std::vector<std::uint8_t>> plan_padded_writes(std::vector<std::uint8_t> data,
                                                          const std::vector<std::int32_t>& sizes);

// The SOCKS-form destination: 01 + 4 bytes, 04 + 16 bytes or 03 len name;
// then the port. A name over 255 bytes is refused.
Result<std::vector<std::uint8_t>> encode_destination(std::string_view host, std::uint16_t port);

// SHA-256 of the password, then the padding length and that many zeros.
std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, 32>& digest, const PaddingFactory& padding);
std::array<std::uint8_t, 32> password_digest(std::string_view password);

}  // namespace koru_proxy::anytls
