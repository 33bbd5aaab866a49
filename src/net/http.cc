#include "net/http.h"

#include "base/ascii.h"

namespace yav {

std::string HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

bool isRefusedRedirect(const HttpResponse& response) {
  switch (response.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !response.header("Location").empty();
    default:
      return false;
  }
}

Expected<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t max_body) const {
  const std::string where = request.method + " " + request.url + ": ";
  auto response = transport_->roundTrip(request, timeout_, max_body);
  if (!response) return Error::wrap(where, response.error());
  // Never followed: a redirect would carry the bearer token to wherever the
  // answer points.
  if (isRefusedRedirect(*response)) return Error(where + kRedirectRefused);
  return response;
}

}  // namespace yav
