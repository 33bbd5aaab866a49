#include "update/manifest.h"

namespace yav {

Expected<std::string> fetch(const HttpClient& client, const std::string& url, std::size_t limit) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.body_status = 200;  // any other answer fails unread
  // One byte beyond the limit tells a body of exactly the limit from a longer
  // one without ever holding more than that.
  auto response = client.send(request, limit + 1);
  if (!response) return response.error();
  if (response->status != 200) {
    return Error("release download returned HTTP " + std::to_string(response->status));
  }
  if (response->body.size() > limit || response->body_truncated) return Error(kExceedsLimit);
  return std::move(response->body);
}

}  // namespace yav
