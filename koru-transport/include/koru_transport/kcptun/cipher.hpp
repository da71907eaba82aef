#pragma once
// The packet protection of the KCP transport in the kcptun packet format:
// every datagram sealed before it goes to the socket and opened before
// forward error correction and KCP see it. Nonce, CRC-32 and a whole-packet
// transformation (XOR table, Salsa20, a block cipher in cipher feedback), or
// AES-128-GCM with nonce and tag, or nothing at all.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <koru_common/io_error.hpp>

namespace koru_transport::kcptun {

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  virtual std::size_t block_size() const noexcept = 0;
  // Encrypts exactly one block in place.
  virtual void encrypt_block(std::uint8_t* block) const noexcept = 0;
};

// The hand-written block ciphers (big-endian words, as the kcptun format
// uses them): TEA with 16 rounds and XTEA with 32 cycles.
std::unique_ptr<BlockCipher> make_tea(std::span<const std::uint8_t, 16> key);
std::unique_ptr<BlockCipher> make_xtea(std::span<const std::uint8_t, 16> key);

// The fixed initial vector of the cipher feedback.
inline constexpr std::array<std::uint8_t, 16> kBlockIv = {167, 115, 79,  156, 18,  172, 27,  1,
                                                          164, 21,  242, 193, 252, 120, 230, 107};

class KcpCipher {
 public:
  enum class Kind : std::uint8_t { Null, None, Xor, Salsa20, Block, Aead };

  // The cipher for a crypt name keyed from the 32-byte `pass`; unknown names
  // are AES-256 ("sm4" is refused by the client before this).
  static KcpCipher from_name(std::string_view name, std::span<const std::uint8_t, 32> pass);

  Kind kind() const noexcept { return kind_; }
  // Bytes in front of the payload: 0, 12 or 20 (Aead adds a 16-byte tag).
  std::size_t header_size() const noexcept;
  // Seals a datagram whose first header_size() bytes are reserved.
  void seal(std::vector<std::uint8_t>& datagram) const;
  // The payload of a received datagram (a view into it), or an InvalidData
  // error: "kcp: short aead packet", "kcp: gcm open", "kcp: short crypted
  // packet", "kcp: packet crc mismatch".
  koru_common::IoResult<std::span<std::uint8_t>> open(std::span<std::uint8_t> datagram) const;
  // The whole-packet transformation of the nonce-and-checksum cases.
  void transform(std::span<std::uint8_t> bytes, bool decrypt) const;

  KcpCipher(KcpCipher&&) noexcept;
  KcpCipher& operator=(KcpCipher&&) noexcept;
  ~KcpCipher();

 private:
  KcpCipher() = default;
  struct Aead;
  Kind kind_ = Kind::Null;
  std::vector<std::uint8_t> table_;  // Xor
  std::array<std::uint8_t, 32> salsa_key_{};
  std::unique_ptr<BlockCipher> block_;
  std::unique_ptr<Aead> aead_;
};

// The XOR table for `pass`: PBKDF2-HMAC-SHA1 with the kcptun salt, 32
// iterations, 1500 bytes.
std::vector<std::uint8_t> xor_table(std::span<const std::uint8_t, 32> pass);

}  // namespace koru_transport::kcptun
