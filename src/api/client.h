#pragma once
/// The service client: one authenticated JSON exchange per call, the error
/// envelope turned into `APIError`, and the encoders that are the only way a
/// command argument enters a path or a query.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "net/http.h"

namespace yav {

/// Every response body is read through this cap; no byte beyond it is read.
inline constexpr std::size_t kMaxBody = 32u << 20;

/// The body of a successful answer.
struct Body {
  std::string bytes;
  bool truncated = false;  ///< the answer went on past kMaxBody
};

/// The run's service client.
class Client {
 public:
  Client(HttpTransport& transport, std::string server, std::string token);

  std::string Server;  ///< origin without trailing "/"
  std::string Token;   ///< bearer token, may be empty
  HttpClient HTTP;     ///< 30 s per exchange, redirects refused

  /// `request`: `path` starts with "/" and may carry an encoded query;
  /// `body`, when given, is sent as compact JSON. A status of 300 or more
  /// comes back as `APIError`.
  Expected<std::string> request(std::string_view method, std::string_view path,
                                const JsonObject* body = nullptr);
  /// As `request`, with a body already encoded as JSON (for documents
  /// deeper than a `JsonObject`, such as a list of objects).
  Expected<std::string> requestEncoded(std::string_view method, std::string_view path,
                                       std::string json);
  /// As `request`, and tells whether the body hit the cap.
  Expected<Body> requestBody(std::string_view method, std::string_view path,
                             const JsonObject* body = nullptr);

 private:
  Expected<Body> exchange(std::string_view method, std::string_view path, const std::string* json);
};

/// `callAndPrint`: `request`, then `printJSON` of the answer on `out`.
Error callAndPrint(Client& client, std::ostream& out, std::string_view method,
                   std::string_view path, const JsonObject* body = nullptr);

/// One path segment: letters, digits and - . _ ~ $ & + : = @ stay, every
/// other byte becomes %XX (upper-case hex). A segment that is exactly "." or
/// ".." is sent as %2E or %2E%2E, so it never moves the request elsewhere.
std::string encodePathSegment(std::string_view value);

using Query = std::vector<std::pair<std::string, std::string>>;
/// key=value pairs sorted by key and joined by "&"; letters, digits and
/// - . _ ~ stay, a space becomes "+", every other byte %XX.
std::string encodeQuery(Query query);

/// The standard reason phrase of a status code, "" for unregistered codes.
std::string_view reasonPhrase(int status);

}  // namespace yav
