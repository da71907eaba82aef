// The forwarded-query permits: a buffered channel whose free places are the
// free permits. Taking a permit puts a token in, giving it back takes one
// out; a full channel makes a waiting sender wait.

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_dns/server.hpp>

namespace koru_dns::server {

struct QueryPermits::State {
  State(asio::any_io_executor ex, std::size_t capacity) : tokens(std::move(ex), capacity) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> tokens;
};

QueryPermits::QueryPermits(std::shared_ptr<State> state, std::size_t capacity)
    : state_(std::move(state)), capacity_(capacity) {}

QueryPermits::~QueryPermits() = default;

std::shared_ptr<QueryPermits> QueryPermits::create(asio::any_io_executor ex, std::size_t permits) {
  return std::make_shared<QueryPermits>(std::make_shared<State>(std::move(ex), permits), permits);
}

QueryPermits::Permit& QueryPermits::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
  }
  return *this;
}

void QueryPermits::Permit::release() noexcept {
  if (!owner_) return;
  owner_->state_->tokens.try_receive([](asio::error_code, bool) {});
  owner_.reset();
}

QueryPermits::Permit QueryPermits::try_acquire() {
  if (state_->tokens.try_send(asio::error_code{}, true)) return Permit(shared_from_this());
  return Permit();
}

asio::awaitable<QueryPermits::Permit> QueryPermits::acquire() {
  asio::error_code ec;
  co_await state_->tokens.async_send(asio::error_code{}, true, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Permit();
  co_return Permit(shared_from_this());
}

}  // namespace koru_dns::server
