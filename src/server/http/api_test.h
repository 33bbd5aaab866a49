#pragma once
// What the API's suites send: one request as the HTTP layer hands it over.

#include <string>

#include "server/http/api.h"

namespace yav::server {

/// A request from 127.0.0.1 with `token` as its bearer token ("" for none)
/// and, when there is a body, `content_type`.
inline ApiRequest testRequest(const std::string& method, const std::string& target, const std::string& token,
                              const std::string& body, const std::string& content_type) {
  ApiRequest r;
  r.method = method;
  r.target = target;
  if (!token.empty()) r.authorization = "Bearer " + token;
  if (!body.empty()) r.content_type = content_type;
  r.body = body;
  r.user_agent = "api-test/1";
  r.remote_ip = "127.0.0.1";
  return r;
}

}  // namespace yav::server
