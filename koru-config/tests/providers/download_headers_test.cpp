// The download client's response headers.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "providers/download_headers.hpp"

namespace {

namespace dh = koru_config::download_headers;

TEST(DownloadClient, ChunkedTransferEncoding) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers headers;
    bool chunked;
  };
  const Case cases[] = {
      {"capitals and a list", {{"Transfer-Encoding", "gzip, Chunked"}}, true},
      {"parameter glued on", {{"transfer-encoding", "chunked;foo=bar"}}, false},
      {"other header", {{"content-encoding", "chunked"}}, false},
      {"invalid UTF-8 passed over", {{"transfer-encoding", "chunked\xff"}, {"x", "y"}}, false},
      {"second header qualifies", {{"transfer-encoding", "\xff"}, {"TRANSFER-ENCODING", " chunked "}}, true},
      {"none", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dh::has_chunked_transfer_encoding(c.headers), c.chunked);
  }
}

}  // namespace
