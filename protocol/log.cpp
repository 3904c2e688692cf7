#include "protocol/log.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>

namespace kvd::devices::kelvad::hid::report {

std::string formatLogLine(std::time_t time, const std::string& category, const std::string& message) {
    return fmt::format("{:%Y-%m-%d %X} {}: {}", fmt::localtime(time), category, message);
}

void printLogLine(std::time_t time, const std::string& category, const std::string& message) {
    // The sink runs on the device threads: nothing it does may throw into them.
    try {
        std::string line;
        try {
            line = formatLogLine(time, category, message);
        } catch (...) {
            line = fmt::format("{}: {}", category, message);
        }
        fmt::print("{}\n", line);
    } catch (...) {
    }
}

void defaultLogPrinter(HidLogLevel, const std::string& category, std::string&& message) {
    printLogLine(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), category, message);
}

}  // namespace kvd::devices::kelvad::hid::report

namespace {

struct SinkSlot {
    // Guards `sink`: held only to copy or swap the pointer, never while a sink
    // runs, so a sink may log or replace the sink itself.
    std::mutex mutex;
    std::shared_ptr<const HidLogFunction> sink =
        std::make_shared<const HidLogFunction>(kvd::devices::kelvad::hid::report::defaultLogPrinter);
};

// Built on first use and never destroyed (see HidLogSink).
SinkSlot& sinkSlot() {
    static SinkSlot* const slot = new SinkSlot;
    return *slot;
}

std::shared_ptr<const HidLogFunction> currentSink() {
    SinkSlot& slot = sinkSlot();
    std::lock_guard lock(slot.mutex);
    return slot.sink;
}

}  // namespace

HidLogSink& HidLogSink::operator=(HidLogFunction sink) {
    auto replacement = std::make_shared<const HidLogFunction>(std::move(sink));
    SinkSlot& slot = sinkSlot();
    {
        std::lock_guard lock(slot.mutex);
        slot.sink.swap(replacement);
    }
    // The sink replaced goes here, outside the lock, unless a call still runs it.
    return *this;
}

HidLogFunction HidLogSink::current() const { return *currentSink(); }

void HidLogSink::operator()(HidLogLevel level, const std::string& category, std::string&& message) const {
    (*currentSink())(level, category, std::move(message));
}

constinit HidLogSink hid_logger_function;
