#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/log.h"

namespace kelvad_test {

// Replaces the global log sink for the life of the object and collects the
// lines; the sink is called from every device thread.
class LogCapture {
public:
    struct Line {
        HidLogLevel level;
        std::string category;
        std::string message;
    };

    LogCapture() : previous_(hid_logger_function) {
        hid_logger_function = [this](HidLogLevel level, const std::string& category, std::string&& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, category, std::move(message)});
            cv_.notify_all();
        };
    }
    ~LogCapture() { hid_logger_function = previous_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines whose message is exactly the text.
    int count(const std::string& message) const {
        return countIf([&](const Line& l) { return l.message == message; });
    }
    // Lines whose message contains the text, at any level or at the given one.
    int countContaining(const std::string& part) const {
        return countIf([&](const Line& l) { return l.message.find(part) != std::string::npos; });
    }
    int countContaining(HidLogLevel level, const std::string& part) const {
        return countIf([&](const Line& l) { return l.level == level && l.message.find(part) != std::string::npos; });
    }
    // Waits until a line with exactly this message arrived.
    bool waitFor(const std::string& message, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_) {
                if (l.message == message) return true;
            }
            return false;
        });
    }

private:
    int countIf(const std::function<bool(const Line&)>& match) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) n += match(l);
        return n;
    }

    HidLogFunction previous_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
};

}  // namespace kelvad_test
