/*
 * Builds one instance of each command in the order help lists them; CommandLine registers them
 * with CLI11 in this order and adds the help command itself, outside this list.
 */
#include "CommandTable.h"

namespace vexactl {

std::vector<std::unique_ptr<Command>> makeCommandTable() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(makeListCommand());
    commands.push_back(makeWatchCommand());
    commands.push_back(makeShowCommand());
    commands.push_back(makeGetCommand());
    commands.push_back(makeSetCommand());
    commands.push_back(makeSaveCommand());
    commands.push_back(makeLoadCommand());
    commands.push_back(makeMetersCommand());
    commands.push_back(makeFwCommand());
    commands.push_back(makeCatalogueCommand());
    commands.push_back(makeVersionCommand());
    commands.push_back(makeCompleteCommand());
    return commands;
}

} // namespace vexactl
