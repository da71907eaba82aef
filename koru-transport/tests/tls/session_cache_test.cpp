// The session cache of a connector: its bound of 64 with the oldest dropped,
// newest-first takes, and forget by name.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "tls/boring_backend.hpp"

namespace {

using koru_transport::tls::boring_backend::SessionCache;

TEST(SessionCache, BoundedNewestFirstAndForgetByName) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  ASSERT_TRUE(ctx);
  SessionCache cache;
  std::vector<SSL_SESSION*> made;
  for (int i = 0; i < 65; ++i) {
    SSL_SESSION* s = SSL_SESSION_new(ctx.get());
    made.push_back(s);
    cache.store(i == 0 ? "first" : (i % 2 ? "a" : "b"), s);
  }
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.take_newest("first"), nullptr) << "the oldest entry went when the 65th arrived";

  SSL_SESSION* newest_a = cache.take_newest("a");
  EXPECT_EQ(newest_a, made[63]);
  SSL_SESSION* next_a = cache.take_newest("a");
  EXPECT_EQ(next_a, made[61]) << "two sessions of one name are both kept, taken newest first";
  SSL_SESSION_free(newest_a);
  SSL_SESSION_free(next_a);

  cache.forget("b");
  EXPECT_EQ(cache.take_newest("b"), nullptr);
  EXPECT_EQ(cache.size(), 30u);  // the a sessions stay
  SSL_SESSION* a = cache.take_newest("a");
  EXPECT_EQ(a, made[59]);
  SSL_SESSION_free(a);
}

}  // namespace
