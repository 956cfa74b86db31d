/*
 * Swaps in a capturing default logger for as long as a LogCapture lives and restores the previous
 * logger when it is destroyed. Tests read what was logged as "level: message" lines through
 * lines().
 */
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace ORV::Testing {

// Replaces the default logger while alive and keeps the messages it receives.
class LogCapture {
public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%l: %v");
        // The logger is set to trace so that every message reaches the buffer.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    // Copying is deleted so that only one destructor restores the previous logger.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "level: message" lines, oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out = sink_->last_formatted();
        for (auto& line : out) {
            // last_formatted keeps each line ending, so trailing newlines and carriage returns are
            // stripped.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

} // namespace ORV::Testing
