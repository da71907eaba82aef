#pragma once
// The download limits one kind of provider reads for every download it
// makes: a process-wide setting, shortened by tests.

#include <mutex>

#include "internal_http/internal_http.hpp"

namespace koru_config::providers {

class DownloadLimitsSetting {
 public:
  void set(internal_http::Limits limits) {
    std::lock_guard lock(mu_);
    limits_ = std::move(limits);
  }
  internal_http::Limits get() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  mutable std::mutex mu_;
  internal_http::Limits limits_;
};

}  // namespace koru_config::providers
