/*
 * Turns a method, a path and an optional JSON body into one authenticated HTTP exchange, and hands
 * back the answer's bytes or an `Error`. The public request calls differ in how the body arrives
 * and how much of the answer they return; they all end in `exchange`, which checks the server URL,
 * sets the headers, sends with the `kMaxBody` cap and sorts the answer by status. `path` has to
 * arrive already escaped, because `exchange` appends it to `Server` as it is; the two encoders
 * below exist for that.
 */
#include "api/client.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "config/config.h"

namespace yav {

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);

// Plain range checks instead of `std::isalnum`, so no locale can let a byte of 0x80 or above
// through unescaped.
bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `c` has to be unsigned: the shift and the mask then give indices from 0 to 15. For 0xC3 they are
// 12 and 3, which appends "%C3".
void percent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Since a space becomes "+", a literal "+" must not stay as it is; it falls through to `percent`,
// so "a b+c" gives "a+b%2Bc". UTF-8 is escaped byte by byte.
std::string encodeComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

/// The `message` of the error envelope, if the body is one.
std::string envelopeMessage(const std::string& body) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object.
  // An HTML error page therefore ends in the empty string too, and `exchange` falls back to the
  // reason phrase.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  const auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return {};
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return {};
  return message->get<std::string>();
}

}  // namespace

// `Server` is not checked here; `exchange` validates it on each call, so a bad origin shows up as
// the error of the first request.
Client::Client(HttpTransport& transport, std::string server, std::string token)
    : Server(std::move(server)), Token(std::move(token)), HTTP(transport, kTimeout) {}

Expected<Body> Client::requestBody(std::string_view method, std::string_view path,
                                   const JsonObject* body) {
  // A null `body` means no request body and no Content-Type header; an empty object is still
  // encoded and sent.
  if (body == nullptr) return exchange(method, path, nullptr);
  const std::string json = encodeJSON(*body);
  return exchange(method, path, &json);
}

// `json` goes out without being parsed, and the `truncated` flag of the answer is dropped; a
// caller that must know about a cut answer needs `requestBody`.
Expected<std::string> Client::requestEncoded(std::string_view method, std::string_view path,
                                             std::string json) {
  auto b = exchange(method, path, &json);
  if (!b) return b.error();
  return std::move(b->bytes);
}

Expected<Body> Client::exchange(std::string_view method, std::string_view path, const std::string* json) {
  // Checked before the request is built, so the token is not sent when the origin is invalid.
  if (Error e = validateURL(Server)) return e;
  HttpRequest req;
  req.method = std::string(method);
  req.url = Server + std::string(path);
  req.cancel_fd = HTTP.cancelFd();
  req.headers = {
      {"Authorization", "Bearer " + Token},
      {"Accept", "application/json"},
      {"User-Agent", std::string("yav/") + build::kVersion},
  };
  if (json != nullptr) {
    req.body = *json;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  // A failed send has no status to judge, so its error goes back unchanged.
  auto resp = HTTP.send(req, kMaxBody);
  if (!resp) return resp.error();
  // Redirects count as failures here: a 302 without an envelope becomes "HTTP 302: Found".
  if (resp->status < 300) return Body{std::move(resp->body), resp->body_truncated};
  std::string message = envelopeMessage(resp->body);
  // A 404 with an HTML body thus reads "HTTP 404: Not Found". For a status without a known phrase
  // the message stays empty.
  if (message.empty()) message = std::string(reasonPhrase(resp->status));
  return Error::api(resp->status, std::move(message));
}

Expected<std::string> Client::request(std::string_view method, std::string_view path,
                                      const JsonObject* body) {
  auto b = requestBody(method, path, body);
  if (!b) return b.error();
  return std::move(b->bytes);
}

// When the request fails, nothing is written to `out`.
Error callAndPrint(Client& client, std::ostream& out, std::string_view method,
                   std::string_view path, const JsonObject* body) {
  auto answer = client.request(method, path, body);
  if (!answer) return answer.error();
  return printJSON(out, *answer);
}

std::string encodePathSegment(std::string_view value) {
  // "." and ".." would be read as "this folder" and "the folder above" by
  // the service and any proxy before it, turning "messages/.." into the
  // mailbox itself; escaped, they stay one literal segment.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // "/", "?", "#" and "%" are not in the kept set, so a value cannot end its segment or start a
    // query: "a/b" becomes "a%2Fb". A value that is already encoded is encoded again, "%2F"
    // turning into "%252F".
    if (isAlnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) !=
                          std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string encodeQuery(Query query) {
  // Only keys are compared, and the sort is stable, so repeated keys keep the caller's order: b=2,
  // a=1, b=1 gives "a=1&b=2&b=1".
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    // The first pair leaves at least "=" in `out`, so the separator is right even after an empty
    // key and value.
    if (!out.empty()) out += '&';
    out += encodeComponent(key);
    out += '=';
    out += encodeComponent(value);
  }
  return out;
}

// The views point at string literals and stay valid after the call.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace yav
