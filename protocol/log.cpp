#include "protocol/log.h"

#include <chrono>
#include <cstdio>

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

std::function<void(HidLogLevel, const std::string&, std::string&&)> hid_logger_function =
    kvd::devices::kelvad::hid::report::defaultLogPrinter;
