#pragma once
/// Fault plans as the client writes them: the compact step form of
/// `mailboxes faults set --step`, the API's step JSON (from `--json` and the
/// agent tool), both checked by the same rules before anything is sent, and
/// the one encoding of a plan's request body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace yav::cli {

/// One step of a plan, as it goes out. Exactly one action is set.
struct PlanStep {
  std::string at;  ///< "rcpt", "data" or "end"
  std::int64_t times = 1;
  int reply = 0;      ///< 0: no reply
  std::string text;   ///< with `reply`; "" leaves the service's default
  std::string delay;  ///< "" or a duration as the client formats it ("10s")
  bool disconnect = false;
  std::int64_t disconnectAfter = -1;  ///< -1: none
};

/// A plan holds at most this many steps.
inline constexpr std::size_t kMaxPlanSteps = 32;

/// `STAGE:ACTION[*TIMES]` with ACTION `reply=CODE[,TEXT]`, `delay=DURATION`,
/// `disconnect` or `disconnect-after=BYTES`; a final `*N` is always the
/// count, so a reply text may hold `*` anywhere else.
Expected<PlanStep> parseCompactStep(std::string_view form);

/// The steps of `{"steps": [...]}` or of a bare array. `remaining`, which
/// `get` prints, is ignored, so a printed plan can be set again as it is
/// (starting afresh).
Expected<std::vector<PlanStep>> stepsFromJSON(const nlohmann::json& doc);

/// `{"steps":[...]}`, compact, members in byte order.
std::string encodePlan(const std::vector<PlanStep>& steps);

}  // namespace yav::cli
