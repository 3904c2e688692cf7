#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

enum class HidLogLevel : int {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Critical = 4,
};

using HidLogFunction = std::function<void(HidLogLevel, const std::string&, std::string&&)>;

// The process-wide, replaceable log sink: call it to log, assign a function
// object to replace it, and keep `current()` to call on or to put back later.
// Never set it to an empty function.
//
// The object holds nothing itself: the sink it stands for is built on first
// use and never destroyed. So it is ready before any global of any
// translation unit is initialised, and stays usable while the exit handlers
// run: an application may make its first call from a global constructor, and
// the library's close at exit logs after the application's globals are gone.
// Replacing the sink is safe while other threads log; each call goes to the
// sink that was set when it began, which lives until that call returns.
class HidLogSink {
public:
    constexpr HidLogSink() = default;
    HidLogSink(const HidLogSink&) = delete;
    HidLogSink& operator=(const HidLogSink&) = delete;

    HidLogSink& operator=(HidLogFunction sink);
    HidLogFunction current() const;
    void operator()(HidLogLevel level, const std::string& category, std::string&& message) const;
};

// The texts of the log lines, the categories and the report descriptions are
// part of the library's interface: tools and support staff search logs for
// them. They are kept verbatim, misspellings and odd spacing included ("An
// error occured ...", "... is to new ..."); do not correct them. Lines that
// look wrong carry a marker where they are written.
extern constinit HidLogSink hid_logger_function;

namespace kvd::devices::kelvad::hid::report {

inline constexpr const char* LogCategory = "kvd.devices.kelvad.hiddevice";
inline constexpr const char* DeviceLogCategory = "kvd.devices.kelvad.hiddevice.devicelog";

// The sink installed at start-up: one time-stamped line per message on standard output.
void defaultLogPrinter(HidLogLevel level, const std::string& category, std::string&& message);

// Writes one line for a message at the given time; when the time cannot be
// converted the line is written without it. Never throws.
void printLogLine(std::time_t time, const std::string& category, const std::string& message);

// Formats the line the default printer writes for a message at the given time.
std::string formatLogLine(std::time_t time, const std::string& category, const std::string& message);

template <typename... Args>
void log(HidLogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    hid_logger_function(level, std::string(LogCategory), fmt::format(format, std::forward<Args>(args)...));
}

inline void logDevice(HidLogLevel level, std::string message) {
    hid_logger_function(level, std::string(DeviceLogCategory), std::move(message));
}

}  // namespace kvd::devices::kelvad::hid::report
