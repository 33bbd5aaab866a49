#pragma once
/// Shared fixture of the end-to-end tests: the built executable, a fresh HOME
/// and a fake service on loopback that the run is pointed at.

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "support/fake_server.h"
#include "base/build_info.h"
#include "support/process.h"

namespace yav::test {

inline constexpr char kToken[] = "tok-123";
inline constexpr char kUUID[] = "2f1c7b9e-4a3d-4e8f-9b21-7c6d5e4f3a2b";
inline constexpr char kUUID2[] = "7d9e1f20-3b4c-4d5e-8f60-718293a4b5c6";

class E2E : public ::testing::Test {
 protected:
  TempDir home;
  FakeServer server;

  /// Options that point the run at the fake service with a token.
  RunOptions options() const {
    RunOptions o;
    o.home = home.path();
    o.env = {"YAV_URL=" + server.origin(), std::string("YAV_TOKEN=") + kToken};
    return o;
  }
  RunResult yav(const std::vector<std::string>& args) const { return run(args, options()); }
  RunResult yav(const std::vector<std::string>& args, const RunOptions& o) const { return run(args, o); }

  std::string configFile() const { return home.path() + "/.yav/config.toml"; }
  void writeConfig(const std::string& text) const {
    std::filesystem::create_directories(home.path() + "/.yav");
    writeFile(configFile(), text);
  }
};

}  // namespace yav::test
