#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace vexad {

class EventHub;

// Every change a request makes to a device (set, profile, firmware) leaves a trace of who
// asked: a log line and an "audit" event {"action", "serial", "outcome", "by": {"uid", "pid",
// "program", "via"}, "what"}. The caller is the peer of the request's connection (its uid,
// and its process where the kernel names it: over the Unix socket).
void recordChange(EventHub& events, std::string_view action, std::string_view serial,
                  std::string_view outcome, const nlohmann::json& what);

// The peer of the request being served, as the audit names it.
nlohmann::json requestingPeer();

} // namespace vexad
