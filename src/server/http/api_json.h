#pragma once
/// The JSON of the API's schemas, members in the order the contract lists
/// them, and nothing the contract does not list.

#include <string>

#include <nlohmann/json.hpp>

#include "server/http/api.h"
#include "server/mime/mime.h"
#include "server/store/store.h"

namespace yav::server {

using OrderedJson = nlohmann::ordered_json;

OrderedJson domainJson(const Domain& d);
/// The contract's members, then "namespace_id" for a mailbox in a namespace.
OrderedJson mailboxJson(const Mailbox& m);
/// id, name, created_at, expires_at and quota_bytes (when set), used_bytes,
/// mailbox_count.
OrderedJson namespaceJson(const Namespace& n);
/// A token of a namespace as its list shows it: id, access, fingerprint,
/// created_at; never the token.
OrderedJson namespaceTokenJson(const Token& t);
/// {"steps": [...]}: each step's at, times, remaining, then its action
/// (reply and text, delay, disconnect or disconnect_after_bytes).
OrderedJson faultPlanJson(const std::vector<FaultStep>& steps);
OrderedJson messageJson(const Message& m);
/// `Message` followed by the decoded bodies, headers and attachments.
OrderedJson messageDetailJson(const Message& m, const ParsedMessage& parsed);
OrderedJson auditJson(const AuditEntry& e);
OrderedJson emailLogJson(const EmailLogEntry& e);
/// {"error":{"code","message"}}
OrderedJson errorJson(const std::string& code, const std::string& message);

/// A page of a list: data, total, limit, offset, has_more.
template <class T, class F>
OrderedJson pageJson(const Page<T>& page, std::int64_t limit, std::int64_t offset, F toJson) {
  OrderedJson data = OrderedJson::array();
  for (const auto& item : page.data) data.push_back(toJson(item));
  OrderedJson j;
  j["data"] = std::move(data);
  j["total"] = page.total;
  j["limit"] = limit;
  j["offset"] = offset;
  j["has_more"] = offset + static_cast<std::int64_t>(page.data.size()) < page.total;
  return j;
}

/// An answer of `status` with `body` as its JSON.
ApiResponse jsonAnswer(int status, const OrderedJson& body);

/// Compact text; bytes that are not UTF-8 (mail is untrusted) become U+FFFD
/// instead of failing the answer.
std::string dumpJson(const OrderedJson& j);

}  // namespace yav::server
