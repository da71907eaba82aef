#pragma once
// Small MaxMind DB files for the geodata tests, written by
// data/geodata/write_mmdb.pl with the MaxMind DB writer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace test_support {

// Runs the writer script; the networks are "<cidr> country <code>" or
// "<cidr> asn <number>" lines.
inline void write_db(const std::filesystem::path& out, int version, const std::vector<std::string>& networks,
                     bool alias = true, int record_size = 24) {
  const std::filesystem::path input = out.string() + ".in";
  {
    std::ofstream f(input);
    for (const auto& n : networks) f << n << "\n";
  }
  const std::string cmd = fmt::format("perl data/geodata/write_mmdb.pl '{}' {} {} {} < '{}'", out.string(),
                                      version, record_size, alias ? 1 : 0, input.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace test_support
