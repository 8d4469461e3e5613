#pragma once
// The states of a receiver's session as offer and status replies name them.
#include <optional>
#include <string_view>

namespace quornale::protocol {

enum class SessionState {
  AwaitingOffer,
  AwaitingApproval,
  Approved,
  Expired,
  Closed,
  Rejected,
  Cancelled,
  Completed,
};

// The wire name: "AWAITING_OFFER", "APPROVED", ...
std::string_view SessionStateName(SessionState s);
// The state a reply names, or nullopt for a name this side does not know. "DECLINED", which a
// receiver may report for an offer its user turned down, reads as Rejected.
std::optional<SessionState> ParseSessionState(std::string_view name);

}  // namespace quornale::protocol
