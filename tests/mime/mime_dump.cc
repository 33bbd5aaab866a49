// yav_mime_dump FILE...: the decoded form of each message file as one JSON
// array, for the comparison with a reference parser (reference_test.py).
// Attachment bytes are given in hex so that every byte is compared.

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "server/mime/mime.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using Json = nlohmann::ordered_json;
  yav::server::initMime();
  Json out = Json::array();
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "yav_mime_dump: cannot read " << argv[i] << "\n";
      return 1;
    }
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    yav::server::ParsedMessage m = yav::server::parseMessage(raw);
    Json headers = Json::array();
    for (const auto& [name, values] : m.headers) headers.push_back({name, values});
    Json attachments = Json::array();
    for (const auto& a : m.attachments) {
      attachments.push_back({{"filename", a.filename}, {"content_type", a.content_type}, {"hex", hex(a.bytes)}});
    }
    out.push_back({{"file", argv[i]},
                   {"subject", m.subject},
                   {"from", m.from},
                   {"text", m.text},
                   {"html", m.html},
                   {"headers", headers},
                   {"attachments", attachments},
                   {"parse_warning", m.parse_warning}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
