#pragma once
// A TLS server holding ECH keys (BoringSSL) on a thread of its own, in front
// of a plain TCP service: it accepts connections on 127.0.0.1, records
// whether ECH was accepted and the inner server name, and relays the
// plaintext to 127.0.0.1:target. For the outbounds whose TLS front offers ECH.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace koru_transport::testing {

// A fresh ECH key (config id 7, public name "public.example") and the
// ECHConfigList a client offers with it.
struct EchKeys {
  EchKeys();
  std::string base64() const;

  bssl::UniquePtr<SSL_ECH_KEYS> keys;
  std::vector<std::uint8_t> config_list;
};

class EchFront {
 public:
  // `pem`: the certificate and its private key in one file.
  EchFront(const std::filesystem::path& pem, std::uint16_t target);
  ~EchFront();
  EchFront(const EchFront&) = delete;
  EchFront& operator=(const EchFront&) = delete;

  std::uint16_t port() const { return port_; }
  std::string config_base64() const { return ech_.base64(); }
  int ech_accepted() const { return accepted_; }
  std::string inner_name() const;

 private:
  bool readable(int fd) const;
  void serve();
  void relay(int fd);

  EchKeys ech_;
  bssl::UniquePtr<SSL_CTX> ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0, target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::string inner_name_;
  std::thread thread_;
};

}  // namespace koru_transport::testing
