/*
 * Registers the operator's read commands: `overview`, and a `logs` group whose two subcommands
 * come from one shared builder. Each handler sends a GET and prints the answer; the log commands
 * first build a query from their options.
 */
#include <memory>

#include "cli/run.h"

namespace yav::cli {

namespace {

struct LogOptions {
  std::string search, since, filter;
  std::int64_t limit = 50, offset = 0;
};

/// One log command: "audit" filters by role, "email" by outcome.
void addLogCommand(Command& logs, Run& run, const std::string& name) {
  // The name selects both endpoint and filter key, and only "audit" and "email" give a matching
  // pair. For example, `logs email --outcome rejected` asks /api/v1/email-logs with
  // outcome=rejected.
  const bool email = name == "email";
  const std::string endpoint = email ? "/api/v1/email-logs" : "/api/v1/audit-logs";
  const std::string filterKey = name == "audit" ? "role" : "outcome";
  // Created on every call, so the audit and email commands do not share option values.
  auto o = std::make_shared<LogOptions>();
  // `endpoint` and `filterKey` are locals, so the handler copies them; references would dangle
  // once this function returns.
  Command& cmd = logs.add(
      name, "List filtered " + name + " log entries (operator)", 0,
      [&run, o, endpoint, filterKey](Command&, const std::vector<std::string>&) {
        Query query = {{"limit", std::to_string(o->limit)},
                       {"offset", std::to_string(o->offset)},
                       {"search", o->search},
                       {"since", o->since}};
        // An empty filter means every entry, so it stays out of the query.
        if (!o->filter.empty()) query.emplace_back(filterKey, o->filter);
        return callAndPrint(run.api(), run.out, "GET", endpoint + "?" + encodeQuery(query));
      });
  cmd.addText("search", &o->search, "", "Search addresses, resource IDs, paths or clients");
  cmd.addText("since", &o->since, "", "RFC 3339 lower bound");
  cmd.addInt("limit", &o->limit, 50, "Page size (1..200)");
  cmd.addInt("offset", &o->offset, 0, "Pagination offset");
  // Both branches write to the same `filter` field, which lets the handler stay unaware of which
  // option was offered.
  if (filterKey == "role") {
    cmd.addText("role", &o->filter, "", "agent, operator or unauthenticated (default: all)");
  } else {
    cmd.addText("outcome", &o->filter, "", "accepted, rejected or deferred (default: all)");
  }
}

}  // namespace

void addOperatorCommands(Command& root, Run& run) {
  root.add("overview", "Show operator statistics and storage limits", 0,
           [&run](Command&, const std::vector<std::string>&) {
             return callAndPrint(run.api(), run.out, "GET", "/api/v1/operator/overview");
           });
  Command& logs =
      root.add("logs", "Read operator-only API audit and SMTP delivery history", -1, nullptr);
  logs.fill = [&run](Command& self) {
    addLogCommand(self, run, "audit");
    addLogCommand(self, run, "email");
  };
}

}  // namespace yav::cli
