/*
 * Builds the audit trail of device changes. requestingPeer describes who sent the current request
 * from the thread's connection peer, and recordChange writes a shortened log line and publishes
 * the full record as an audit event.
 */
#include "ChangeAudit.h"

#include "ConnectionPeer.h"
#include "EventHub.h"

#include <VexaHost/PeerCredentials.h>

#include <spdlog/spdlog.h>

namespace vexad {

namespace {

// The log keeps a line short; the event carries everything.
constexpr std::size_t kLoggedDetail = 400;

} // namespace

nlohmann::json requestingPeer() {
    const auto* peer = currentPeer();
    // No peer on this thread means the change did not come from a served connection.
    if (peer == nullptr) {
        return {{"via", "internal"}};
    }
    nlohmann::json by = {
        {"uid", peer->uid},
        {"via", peer->transport == ConnectionPeer::Transport::UnixSocket ? "socket" : "tcp"}};
    // A pid appears only where the kernel reported one, so TCP peers carry just uid and via.
    if (peer->pid > 0) {
        by["pid"] = peer->pid;
        by["program"] = vexa::host::programOf(peer->pid);
    }
    return by;
}

void recordChange(EventHub& events, std::string_view action, std::string_view serial,
                  std::string_view outcome, const nlohmann::json& what) {
    const auto by = requestingPeer();
    // The replace handler substitutes invalid UTF-8 instead of throwing, so odd input still gets
    // audited.
    auto detail = what.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Only the log copy is cut, to 400 characters plus an ellipsis; the event below carries what
    // in full.
    if (detail.size() > kLoggedDetail) {
        detail = detail.substr(0, kLoggedDetail) + "...";
    }
    const auto* peer = currentPeer();
    spdlog::info("{} on {} by {} over {}: {} {}", action, serial,
                 peer != nullptr ? vexa::host::describePeer(peer->uid, peer->pid)
                                 : std::string("the daemon"),
                 by.value("via", "internal"), outcome, detail);
    events.publish(
        "audit",
        {{"action", action}, {"serial", serial}, {"outcome", outcome}, {"by", by}, {"what", what}});
}

} // namespace vexad
