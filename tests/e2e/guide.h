#pragma once
/// The agent guide's shell examples as one bash session, for the tests that
/// run them against the fake service and against yav-server.

#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace yav::test {

struct GuideScript {
  std::string text;      ///< "set -euo pipefail" and the runnable lines, in order
  int blocks = 0;        ///< shell blocks in the guide
  int yav_commands = 0;  ///< lines that run yav
};

/// The blocks build on each other (a mailbox made in one is used in the
/// next), so they run as one session. The installer has its own tests, and
/// the hidden prompt needs a terminal (tested on one elsewhere): their lines
/// are left out.
inline GuideScript guideScript() {
  GuideScript script{.text = "set -euo pipefail\n"};
  std::istringstream in(readFile(std::string(YAV_SOURCE_DIR) + "/public/skill.md"));
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "```sh") {
      inside = true;
      ++script.blocks;
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside && !line.starts_with("curl ") && line.find("# hidden prompt") == std::string::npos) {
      if (line.starts_with("yav ") || line.find("| yav ") != std::string::npos) ++script.yav_commands;
      script.text += line + "\n";
    }
  }
  return script;
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace yav::test
