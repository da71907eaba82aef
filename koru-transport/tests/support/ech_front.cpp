/*
 * Terminates TLS with ECH on a background thread and relays the decrypted bytes to a plain TCP
 * port on loopback. The constructor sets up the key, the context and the listener, then starts the
 * thread that accepts clients and relays for them one at a time. That thread shares a stop flag, a
 * counter and the last server name with the test; the first two are atomic and the name is under a
 * mutex.
 */
#include "support/ech_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/hpke.h>
#include <openssl/mem.h>

#include <koru_common/base64.hpp>

namespace koru_transport::testing {

EchKeys::EchKeys() : keys(SSL_ECH_KEYS_new()) {
  bssl::ScopedEVP_HPKE_KEY key;
  EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256());
  std::uint8_t* config = nullptr;
  std::size_t config_len = 0;
  SSL_marshal_ech_config(&config, &config_len, 7, key.get(), "public.example", 32);
  // The 1 marks this as a retry config, which is what puts it in the list marshalled below.
  SSL_ECH_KEYS_add(keys.get(), 1, config, config_len, key.get());
  OPENSSL_free(config);
  std::uint8_t* list = nullptr;
  std::size_t list_len = 0;
  SSL_ECH_KEYS_marshal_retry_configs(keys.get(), &list, &list_len);
  config_list.assign(list, list + list_len);
  OPENSSL_free(list);
}

std::string EchKeys::base64() const { return koru_common::base64::encode_standard(config_list); }

EchFront::EchFront(const std::filesystem::path& pem, std::uint16_t target) : target_(target) {
  ctx_.reset(SSL_CTX_new(TLS_method()));
  SSL_CTX_use_certificate_chain_file(ctx_.get(), pem.c_str());
  SSL_CTX_use_PrivateKey_file(ctx_.get(), pem.c_str(), SSL_FILETYPE_PEM);
  // ech_ is declared before ctx_ and has no initializer here, so its key already exists when this
  // body runs.
  SSL_CTX_set1_ech_keys(ctx_.get(), ech_.keys.get());

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 8);
  // The bind left the port at 0, so the kernel chose one; getsockname reads it back.
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because serve uses the context, the listener and the target port at once.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener closes, so it cannot poll or accept on a descriptor
// number that has been reused.
EchFront::~EchFront() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string EchFront::inner_name() const {
  std::lock_guard g(mu_);
  return inner_name_;
}

// Waits up to 100 ms for `fd` to be readable; false when the front stops.
bool EchFront::readable(int fd) const {
  pollfd p{fd, POLLIN, 0};
  // The time limit brings serve back to its stop_ check at least every 100 ms while no client
  // connects.
  return ::poll(&p, 1, 100) > 0;
}

void EchFront::serve() {
  while (!stop_) {
    if (!readable(listener_)) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Every blocking read of the relay ends within 5 s.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    relay(fd);
    ::close(fd);
  }
}

void EchFront::relay(int fd) {
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  // Clients whose ECH was not accepted are relayed too; they are just not counted.
  if (SSL_ech_accepted(ssl.get())) ++accepted_;
  if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
    std::lock_guard g(mu_);
    inner_name_ = name;
  }
  const int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target_);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    return;
  }
  std::vector<char> buf(65536);
  while (!stop_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    // Bytes already decrypted inside the SSL are invisible to poll, so they are checked first.
    // When some are pending, poll is skipped, revents stay 0 and this round moves data from the
    // client to the target.
    if (SSL_pending(ssl.get()) == 0 && ::poll(p, 2, 100) <= 0) continue;
    if (SSL_pending(ssl.get()) > 0 || (p[0].revents & (POLLIN | POLLHUP))) {
      const int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0 || ::send(up, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    // An end or error on either side breaks the loop and ends both directions; there is no
    // half-close.
    if (p[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::recv(up, buf.data(), buf.size(), 0);
      if (n <= 0 || SSL_write(ssl.get(), buf.data(), static_cast<int>(n)) != n) break;
    }
  }
  ::close(up);
}

}  // namespace koru_transport::testing
