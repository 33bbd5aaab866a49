// Throughput of printJSON on a large service answer: a generated message
// list of about 30 MB, printed to /dev/null a number of times.
// Built and run by bench/json_reindent.sh.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// A message list shaped like the service's answers: nested objects, short
// and long strings with escapes and raw UTF-8, numbers and literals.
std::string makeAnswer(size_t target) {
  std::string s = R"({"data":[)";
  for (size_t i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += R"({"id":"6f1c2d3e-4b5a-4c6d-8e9f-)" + std::string(12 - std::min<size_t>(12, n.size()), '0') + n +
         R"(","mailbox":"ci-)" + n + R"(@mail.example","from":"Build Bot \u003cbot@ci.example\u003e",)"
         R"("subject":"Your code: )" + n + R"( — vérification \"urgent\"","received_at":"2025-01-02T03:04:05.123456Z",)"
         R"("size_bytes":)" + std::to_string(1000 + i * 37 % 90000) +
         R"(,"read":false,"flags":[],"headers":{},"attachments":[{"name":"report.pdf","size":12345,"inline":null}],)"
         R"("text":"Hello,\n\nyour one-time code is )" + n +
         R"(.\n\tThis line is long enough to look like the body of a real message, with some text in it.\r\n"})";
  }
  s += R"(],"next_offset":null,"total":123456})";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string body = makeAnswer(mb << 20);
  std::ofstream out("/dev/null", std::ios::binary);

  std::vector<double> secs;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    yav::Error err = yav::printJSON(out, body);
    auto t1 = std::chrono::steady_clock::now();
    if (err) {
      std::fprintf(stderr, "printJSON: %s\n", err.text().c_str());
      return 1;
    }
    secs.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(secs.begin(), secs.end());
  double mbytes = static_cast<double>(body.size()) / 1e6;
  std::printf("input %.1f MB, %d runs: best %.1f ms (%.0f MB/s), median %.1f ms (%.0f MB/s)\n",
              mbytes, runs, secs.front() * 1e3, mbytes / secs.front(), secs[secs.size() / 2] * 1e3,
              mbytes / secs[secs.size() / 2]);
  return 0;
}
