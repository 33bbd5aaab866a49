// The configuration load on any file: the screen and the TOML library
// under ASan and UBSan with the library's assertions on, then the decoding
// of the three keys and the legacy-origin migration. A loaded record is
// saved and loaded again unchanged.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/utf8.h"
#include "config/config.h"
#include "config/toml_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

// A home of our own for the whole run, removed when it ends.
std::string home() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/yav-fuzz-config-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    ::setenv("HOME", made, 1);
    static const std::string keep(made);
    std::atexit([] { std::filesystem::remove_all(keep); });
    ::mkdir((std::string(made) + "/.yav").c_str(), 0700);
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = home() + "/.yav/config.toml";

  // The reader alone, as the service also uses it.
  toml::table table;
  (void)yav::readToml(text, "fuzz.toml", table);

  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto cfg = yav::loadConfig();
  // What saveConfig refuses it would never write.
  if (cfg && yav::validUTF8(cfg->Server) && yav::validUTF8(cfg->Token)) {
    if (!yav::saveConfig(cfg->Server, cfg->Token, cfg->AutoUpdate)) {
      auto again = yav::loadConfig();
      FUZZ_CHECK(again);
      FUZZ_CHECK(again->Server == cfg->Server && again->Token == cfg->Token &&
                 again->AutoUpdate == cfg->AutoUpdate);
    }
  }
  return 0;
}
