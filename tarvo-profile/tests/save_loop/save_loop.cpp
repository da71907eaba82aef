// The child of the crash test: saves two stores (one sealed, one plain) in a
// loop, each round with a new generation of nodes, and writes one byte to
// standard output after both saves of a round returned. It runs until killed.
//
//   profile_save_loop <sealed file> <plain file>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/store_fixture.hpp"
#include "tarvo_profile/store.hpp"

namespace {

using tarvo_profile::ProfileStore;

// The generation a store holds: the number in its first node's id "g<n>-0".
std::uint64_t generation(const ProfileStore& store) {
  auto nodes = store.nodes("p");
  if (!nodes || nodes->empty()) return 0;
  return std::stoull(nodes->front().id.substr(1));
}

std::vector<tarvo_node::Node> nodes_of(std::uint64_t gen) {
  std::vector<tarvo_node::Node> out;
  for (int i = 0; i < 40; ++i) {
    tarvo_node::Node n;
    n.id = fmt::format("g{}-{}", gen, i);
    n.name = fmt::format("node {} of generation {}", i, gen);
    n.server = fmt::format("host-{}.test", i);
    n.port = static_cast<std::uint16_t>(1000 + i);
    n.protocol = tarvo_node::ProtocolKind::Trojan;
    n.credentials.kind = tarvo_node::CredentialKind::Trojan;
    n.credentials.password = fmt::format("password-{}-{}", gen, i);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: profile_save_loop <sealed file> <plain file>\n");
    return 2;
  }
  auto key = std::make_shared<const tarvo_profile_test::FixedKey>();
  auto sealed = ProfileStore::load(std::filesystem::path(argv[1]), key);
  auto plain = ProfileStore::load(std::filesystem::path(argv[2]), nullptr);
  for (ProfileStore* store : {&sealed, &plain})
    if (store->size() == 0 && !store->insert(tarvo_profile_test::make_profile("p"))) return 3;
  std::uint64_t gen = std::max(generation(sealed), generation(plain));
  for (;;) {
    ++gen;
    if (!sealed.replace_subscription_nodes("p", nodes_of(gen)) || !sealed.save()) return 4;
    if (!plain.replace_subscription_nodes("p", nodes_of(gen)) || !plain.save()) return 5;
    if (::write(STDOUT_FILENO, "x", 1) != 1) return 6;
  }
}
