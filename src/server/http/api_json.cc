/*
 * Builds the JSON objects that the API answers with and turns them into response text. The object
 * type keeps insertion order, so the order of the assignments is the order a client sees, and
 * moving a line changes the output. Optional members are left out when unset instead of being
 * written as null. Finished objects go through jsonAnswer, which serializes them with dumpJson.
 */
#include "server/http/api_json.h"

#include "base/duration.h"

namespace yav::server {

OrderedJson domainJson(const Domain& d) {
  OrderedJson j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["enabled"] = d.enabled;
  j["created_at"] = formatTime(d.created_at);
  return j;
}

OrderedJson mailboxJson(const Mailbox& m) {
  OrderedJson j;
  j["id"] = m.id;
  j["domain_id"] = m.domain_id;
  j["address"] = m.address;
  j["local_part"] = m.local_part;
  j["name"] = m.name;
  j["enabled"] = m.enabled;
  j["created_at"] = formatTime(m.created_at);
  j["quota_bytes"] = m.quota_bytes;
  j["used_bytes"] = m.used_bytes;
  j["message_count"] = m.message_count;
  // The empty string stands for a mailbox outside any namespace, and then the member is absent.
  if (!m.namespace_id.empty()) j["namespace_id"] = m.namespace_id;
  return j;
}

OrderedJson namespaceJson(const Namespace& n) {
  OrderedJson j;
  j["id"] = n.id;
  j["name"] = n.name;
  j["created_at"] = formatTime(n.created_at);
  // Both optional members are tested for presence, not for value, so a quota that is set to 0
  // would still be written.
  if (n.expires_at) j["expires_at"] = formatTime(*n.expires_at);
  if (n.quota_bytes) j["quota_bytes"] = *n.quota_bytes;
  j["used_bytes"] = n.used_bytes;
  j["mailbox_count"] = n.mailbox_count;
  return j;
}

OrderedJson namespaceTokenJson(const Token& t) {
  OrderedJson j;
  j["id"] = t.id;
  j["access"] = t.access;
  j["fingerprint"] = t.fingerprint;
  j["created_at"] = formatTime(t.created_at);
  return j;
}

OrderedJson faultPlanJson(const std::vector<FaultStep>& steps) {
  OrderedJson list = OrderedJson::array();
  for (const FaultStep& s : steps) {
    OrderedJson j;
    j["at"] = s.at;
    j["times"] = s.times;
    j["remaining"] = s.remaining;
    // The first match decides, so each step shows one action even if several fields are set. A
    // reply of 0 and a negative byte count mean unset; a byte count of 0 is a real value. A step
    // with none of the three is shown as a delay, for instance one of 0 ms.
    if (s.reply != 0) {
      j["reply"] = s.reply;
      j["text"] = s.text;
    } else if (s.disconnect) {
      j["disconnect"] = true;
    } else if (s.disconnect_after_bytes >= 0) {
      j["disconnect_after_bytes"] = s.disconnect_after_bytes;
    } else {
      j["delay"] = formatDuration(std::chrono::milliseconds(s.delay_ms));
    }
    list.push_back(std::move(j));
  }
  // The inner pair of a string and a value makes the library build an object here, not an array.
  return OrderedJson{{"steps", std::move(list)}};
}

OrderedJson messageJson(const Message& m) {
  OrderedJson j;
  j["id"] = m.id;
  j["mailbox_id"] = m.mailbox_id;
  j["envelope_from"] = m.envelope_from;
  j["envelope_to"] = m.envelope_to;
  j["subject"] = m.subject;
  j["from"] = m.from;
  j["received_at"] = formatTime(m.received_at);
  j["size"] = m.size;
  j["is_read"] = m.is_read;
  if (m.read_at) j["read_at"] = formatTime(*m.read_at);
  return j;
}

OrderedJson messageDetailJson(const Message& m, const ParsedMessage& parsed) {
  // Starts from the list form, so the detail begins with the same members, including read_at when
  // it is set.
  OrderedJson j = messageJson(m);
  j["text"] = parsed.text;
  j["html"] = parsed.html;
  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, values] : parsed.headers) {
    // Looking up a new name inserts null, which the next line makes an array. Even a header that
    // occurs once is therefore a list, and a name met again adds to its list.
    OrderedJson& list = headers[name];
    if (list.is_null()) list = OrderedJson::array();
    for (const auto& v : values) list.push_back(v);
  }
  j["headers"] = std::move(headers);
  OrderedJson attachments = OrderedJson::array();
  for (std::size_t i = 0; i < parsed.attachments.size(); ++i) {
    const MimeAttachment& a = parsed.attachments[i];
    OrderedJson aj;
    // The position in the parsed list is the attachment's number.
    aj["index"] = i;
    aj["filename"] = a.filename;
    aj["content_type"] = a.content_type;
    aj["size"] = a.bytes.size();
    attachments.push_back(std::move(aj));
  }
  j["attachments"] = std::move(attachments);
  // Present only when the parser had something to report.
  if (!parsed.parse_warning.empty()) j["parse_warning"] = parsed.parse_warning;
  return j;
}

OrderedJson auditJson(const AuditEntry& e) {
  OrderedJson j;
  j["id"] = e.id;
  j["created_at"] = formatTime(e.created_at);
  j["role"] = e.role;
  j["token_id"] = e.token_id;
  j["method"] = e.method;
  j["path"] = e.path;
  j["status"] = e.status;
  j["resource_id"] = e.resource_id;
  j["user_agent"] = e.user_agent;
  j["duration_ms"] = e.duration_ms;
  return j;
}

OrderedJson emailLogJson(const EmailLogEntry& e) {
  OrderedJson j;
  j["id"] = e.id;
  j["created_at"] = formatTime(e.created_at);
  j["outcome"] = e.outcome;
  j["stage"] = e.stage;
  j["smtp_code"] = e.smtp_code;
  j["reason"] = e.reason;
  j["envelope_from"] = e.envelope_from;
  j["envelope_to"] = e.envelope_to;
  j["mailbox_id"] = e.mailbox_id;
  j["message_id"] = e.message_id;
  j["size"] = e.size;
  j["remote_ip"] = e.remote_ip;
  j["tls"] = e.tls;
  return j;
}

OrderedJson errorJson(const std::string& code, const std::string& message) {
  OrderedJson inner;
  inner["code"] = code;
  inner["message"] = message;
  OrderedJson j;
  j["error"] = std::move(inner);
  return j;
}

ApiResponse jsonAnswer(int status, const OrderedJson& body) {
  ApiResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = dumpJson(body);
  return r;
}

std::string dumpJson(const OrderedJson& j) {
  // The -1 selects output without line breaks, and false leaves non-ASCII characters unescaped.
  // With the library's default error handler a byte that is not UTF-8 would throw.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace yav::server
