// The service's request handling as a whole, routing included: any method,
// request-target, token and body against a store of its own. Every answer
// has a status from 200 to 599, and a JSON answer is JSON. Requests change
// the store as they would on a real service (domains and mailboxes come and
// go), so later inputs meet a store with content.
//
// Input: the method, the request-target and a token choice (0 none, 1 the
// agent's, 2 the operator's) on the first three lines, then the body.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "fuzz/fuzz_check.h"
#include "server/common/clock.h"
#include "server/http/api.h"
#include "server/mime/mime.h"

using namespace yav::server;

namespace {

const std::string kAgent = "agent-token-0123456789";
const std::string kOperator = "operator-token-0123456789";

Api& api() {
  static Api* api = [] {
    initMime();
    char tmpl[] = "/tmp/yav-fuzz-api-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    static const std::string keep(dir);
    std::atexit([] { std::filesystem::remove_all(keep); });
    auto opened = openSQLiteStore(std::string(dir) + "/yav.db");
    if (!opened) std::abort();
    static std::unique_ptr<Store> store = std::move(*opened);
    if (!store->addToken("agent", yav::sha256Hex(kAgent)).ok()) std::abort();
    if (!store->addToken("operator", yav::sha256Hex(kOperator)).ok()) std::abort();
    ApiSettings settings;
    settings.version = "9.8.7";
    settings.max_storage_bytes = 1 << 24;
    settings.rate_limit = 0;
    settings.smtp_ready = [] { return true; };
    settings.database_up = [] { return true; };
    settings.audit = [](AuditEntry) {};
    return new Api(*store, settings);
  }();
  return *api;
}

std::string_view line(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ApiRequest request;
  request.method = line(in);
  request.target = line(in);
  const std::string_view who = line(in);
  if (who == "1") request.authorization = "Bearer " + kAgent;
  if (who == "2") request.authorization = "Bearer " + kOperator;
  request.content_type = "application/json";
  request.user_agent = "fuzz";
  request.remote_ip = "127.0.0.1";
  request.body = in;

  const ApiResponse response = api().handle(request);
  FUZZ_CHECK(response.status >= 200 && response.status <= 599);
  if (response.content_type.rfind("application/json", 0) == 0) {
    FUZZ_CHECK(nlohmann::json::accept(response.body));
  }
  return 0;
}
