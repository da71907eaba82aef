#include "fakeip_memory_store.hpp"

namespace koru_dns::fakeip {

MemoryFakeIpStore::MemoryFakeIpStore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<asio::ip::address> MemoryFakeIpStore::get_by_host(std::string_view host) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  host_order_.splice(host_order_.begin(), host_order_, it->second);
  const asio::ip::address ip = it->second->second;
  if (auto a = addresses_.find(ip); a != addresses_.end())
    address_order_.splice(address_order_.begin(), address_order_, a->second);
  return ip;
}

std::optional<std::string> MemoryFakeIpStore::get_by_ip(const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(ip);
  if (it == addresses_.end()) return std::nullopt;
  address_order_.splice(address_order_.begin(), address_order_, it->second);
  std::string host = it->second->second;
  if (auto h = hosts_.find(host); h != hosts_.end())
    host_order_.splice(host_order_.begin(), host_order_, h->second);
  return host;
}

void MemoryFakeIpStore::put(std::string_view host, const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  if (auto h = hosts_.find(host); h != hosts_.end()) {
    h->second->second = ip;
    host_order_.splice(host_order_.begin(), host_order_, h->second);
  } else {
    host_order_.emplace_front(std::string(host), ip);
    hosts_.emplace(host_order_.front().first, host_order_.begin());
  }
  if (auto a = addresses_.find(ip); a != addresses_.end()) {
    a->second->second = std::string(host);
    address_order_.splice(address_order_.begin(), address_order_, a->second);
  } else {
    address_order_.emplace_front(ip, std::string(host));
    addresses_.emplace(ip, address_order_.begin());
  }
  trim();
}

void MemoryFakeIpStore::trim() {
  if (addresses_.size() > capacity_) {
    auto [ip, host] = address_order_.back();
    addresses_.erase(ip);
    address_order_.pop_back();
    if (auto h = hosts_.find(host); h != hosts_.end() && h->second->second == ip) {
      host_order_.erase(h->second);
      hosts_.erase(h);
    }
  }
  if (hosts_.size() > capacity_) {
    auto [host, ip] = host_order_.back();
    hosts_.erase(host);
    host_order_.pop_back();
    if (auto a = addresses_.find(ip); a != addresses_.end() && a->second->second == host) {
      address_order_.erase(a->second);
      addresses_.erase(a);
    }
  }
}

void MemoryFakeIpStore::del_by_ip(const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  auto a = addresses_.find(ip);
  if (a == addresses_.end()) return;
  const std::string host = std::move(a->second->second);
  address_order_.erase(a->second);
  addresses_.erase(a);
  if (auto h = hosts_.find(host); h != hosts_.end() && h->second->second == ip) {
    host_order_.erase(h->second);
    hosts_.erase(h);
  }
}

bool MemoryFakeIpStore::exist(const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  return addresses_.contains(ip);
}

void MemoryFakeIpStore::clear() {
  std::lock_guard lock(mu_);
  hosts_.clear();
  host_order_.clear();
  addresses_.clear();
  address_order_.clear();
}

std::size_t MemoryFakeIpStore::host_count() const {
  std::lock_guard lock(mu_);
  return hosts_.size();
}

std::size_t MemoryFakeIpStore::address_count() const {
  std::lock_guard lock(mu_);
  return addresses_.size();
}

}  // namespace koru_dns::fakeip
