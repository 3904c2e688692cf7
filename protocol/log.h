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

// The process-wide, replaceable log sink: call it to log, assign another
// function object to replace it; whoever replaces it may keep the previous
// one and call it. Never set it to an empty function. Replacing it is not
// synchronised with the calls: replace it before any reader is opened.
//
// It is initialised before every ordinary global of the program and of the
// library, whatever the link order, and destroyed after the library's close
// at exit: an application may make its first call from a global constructor,
// and the close at exit may log at any point of the exit.
//
// The texts of the log lines, the categories and the report descriptions are
// part of the library's interface: tools and support staff search logs for
// them. They are kept verbatim, misspellings and odd spacing included ("An
// error occured ...", "... is to new ..."); do not correct them. Lines that
// look wrong carry a marker where they are written.
extern HidLogFunction hid_logger_function;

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
