#pragma once

#include "Command.h"

#include <memory>
#include <vector>

namespace vexactl {

// The tool's commands, in the order help lists them. A new command (the firmware
// commands) is one more factory here and one more entry in makeCommandTable().
std::vector<std::unique_ptr<Command>> makeCommandTable();

std::unique_ptr<Command> makeListCommand();
std::unique_ptr<Command> makeWatchCommand();
std::unique_ptr<Command> makeShowCommand();
std::unique_ptr<Command> makeGetCommand();
std::unique_ptr<Command> makeSetCommand();
std::unique_ptr<Command> makeSaveCommand();
std::unique_ptr<Command> makeLoadCommand();
std::unique_ptr<Command> makeMetersCommand();
// "fw info", "fw update"
std::unique_ptr<Command> makeFwCommand();
std::unique_ptr<Command> makeCatalogueCommand();
std::unique_ptr<Command> makeVersionCommand();
// Hidden: the words bash completion offers (device serials, keys of a device).
std::unique_ptr<Command> makeCompleteCommand();

} // namespace vexactl
