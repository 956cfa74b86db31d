#pragma once

#include <string>
#include <vector>

// What one run of the tool left behind.
struct VexactlRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the command line in this process.
VexactlRun runInProcess(const std::vector<std::string>& args);
