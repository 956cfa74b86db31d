#pragma once

#include <string>

namespace vexactl {

// The whole file; Error (file-error) with the reason when it cannot be read.
std::string readTextFile(const std::string& path);

// Writes `text` to `path` through a temporary file beside it that replaces `path` only
// once everything is on disk, so a full disk or a crash never leaves half a file.
// Error (file-error) with the reason.
void writeTextFileAtomically(const std::string& path, const std::string& text);

} // namespace vexactl
