// The service's reading of API requests on any bytes: path segments, query
// parsing with every typed read, JSON bodies and their members, and the
// name rules. The first line of the input is the request target, the rest
// the body.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/fuzz_check.h"
#include "server/http/api_input.h"

using namespace yav::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view target = in.substr(0, nl);
  const std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  if (auto segments = pathSegments(path)) {
    for (const auto& s : *segments) (void)isHostName(s), (void)isLocalPart(s), (void)yav::codePoints(s);
  }
  (void)percentDecode(target, true);
  if (auto parsed = Query::parse(query)) {
    if (auto limit = parsed->limit()) FUZZ_CHECK(*limit >= 1 && *limit <= 200);
    if (auto offset = parsed->offset()) FUZZ_CHECK(*offset >= 0);
    (void)parsed->flag("unread");
    (void)parsed->since();
    (void)parsed->oneOf("order", {"asc", "desc"});
  }
  if (auto json = parseBody(body, {"name", "enabled", "quota_bytes", "local_part"})) {
    FUZZ_CHECK(json->is_object());
    (void)stringMember(*json, "name");
    (void)boolMember(*json, "enabled");
    (void)integerMember(*json, "quota_bytes");
  }
  if (auto n = parseDecimal(target)) FUZZ_CHECK(*n >= 0);
  return 0;
}
