/*
 * Tests the logging sink. defaultLogPrinter writes a local-time stamp, category and message to
 * standard output, and formatLogLine and printLogLine build that line from a given second.
 * hid_logger_function is a replaceable global std::function that log and logDevice call with their
 * own categories. Tests that replace it put back the sink they found.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "protocol/log.h"

namespace rpt = kvd::devices::kelvad::hid::report;

// Applications declare the sink with this type to keep it and to replace it.
static_assert(std::is_same_v<decltype(hid_logger_function),
                             std::function<void(HidLogLevel, const std::string&, std::string&&)>>);

namespace {
// A printed line: date and time to the second, a space, the category-and-message rest captured as
// group 1, then one newline.
const std::regex kLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// Runs the default printer with standard output captured and returns exactly what it wrote.
std::string printed(HidLogLevel level, const std::string& category, std::string message) {
    testing::internal::CaptureStdout();
    rpt::defaultLogPrinter(level, category, std::move(message));
    return testing::internal::GetCapturedStdout();
}
}  // namespace

// The message is printed as given: braces are not treated as placeholders, and an empty category
// and message still leave the colon and space.
TEST(LogSink, DefaultPrinterWritesTimeCategoryAndMessage) {
    const struct {
        HidLogLevel level;
        std::string category, message, rest;
    } cases[] = {
        {HidLogLevel::Info, rpt::LogCategory, "Device api version: 3",
         "kvd.devices.kelvad.hiddevice: Device api version: 3"},
        {HidLogLevel::Debug, rpt::DeviceLogCategory, "a {} b {0} }{", "kvd.devices.kelvad.hiddevice.devicelog: a {} b {0} }{"},
        {HidLogLevel::Critical, "", "", ": "},
    };
    for (const auto& c : cases) {
        const std::string line = printed(c.level, c.category, c.message);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        EXPECT_EQ(m[1].str(), c.rest);
    }
}

TEST(LogSink, CategoriesAreTheSystemsOwn) {
    // 28 is the length of kvd.devices.kelvad.hiddevice, the category seen in the printed lines
    // above.
    EXPECT_EQ(std::string(rpt::LogCategory).size(), 28u);
    EXPECT_EQ(std::string(rpt::DeviceLogCategory), std::string(rpt::LogCategory) + ".devicelog");
}

// The expected text comes from localtime_r and strftime on the same second, so the test holds in
// any time zone.
TEST(LogSink, FormatsTheLocalTimeOfTheGivenSecond) {
    std::time_t t = 1726149787;  // any fixed second
    std::tm local{};
    localtime_r(&t, &local);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S cat: msg", &local);
    EXPECT_EQ(rpt::formatLogLine(t, "cat", "msg"), expected);
}

TEST(LogSink, UnconvertibleTimeFallsBackToTheLineWithoutIt) {
    // The largest time_t is expected to make formatLogLine throw, while printLogLine still prints
    // the category and message with no time.
    EXPECT_ANY_THROW(rpt::formatLogLine(std::numeric_limits<std::time_t>::max(), "cat", "msg"));
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(rpt::printLogLine(std::numeric_limits<std::time_t>::max(), "cat", "msg"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cat: msg\n");
}

TEST(LogSink, IsReplaceableAndTheLogHelperUsesTheLibraryCategory) {
    HidLogFunction previous = hid_logger_function;
    std::vector<std::tuple<HidLogLevel, std::string, std::string>> seen;
    hid_logger_function = [&](HidLogLevel level, const std::string& category, std::string&& message) {
        seen.emplace_back(level, category, std::move(message));
    };
    // log fills the {} placeholders in order from its arguments.
    rpt::log(HidLogLevel::Warning, "Report {} failed with return code {} ({}).", "0x310", 7, "Timeout");
    rpt::logDevice(HidLogLevel::Info, "device says {}");
    // Restored before the assertions, so an ASSERT that ends the test early cannot leave installed
    // a lambda that refers to the local vector.
    hid_logger_function = previous;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<0>(seen[0]), HidLogLevel::Warning);
    EXPECT_EQ(std::get<1>(seen[0]), rpt::LogCategory);
    EXPECT_EQ(std::get<2>(seen[0]), "Report 0x310 failed with return code 7 (Timeout).");
    EXPECT_EQ(std::get<1>(seen[1]), rpt::DeviceLogCategory);
    // logDevice passes its text through unformatted, so the braces stay.
    EXPECT_EQ(std::get<2>(seen[1]), "device says {}");
}

// A wrapper that keeps the sink it found and calls it sees every line of
// every thread, and so does the sink it wraps; ThreadSanitizer checks that
// the calls, which overlap, share nothing unguarded. The sink is replaced
// only while no thread logs.
TEST(LogSink, AWrapperCallingThePreviousSinkSeesEveryLineOfEveryThread) {
    const HidLogFunction original = hid_logger_function;
    constexpr int kThreads = 4, kLines = 500;
    std::atomic<int> wrapped{0}, reached{0};
    hid_logger_function = [&reached](HidLogLevel level, const std::string&, std::string&& message) {
        if (level == HidLogLevel::Warning && message == "line") reached.fetch_add(1, std::memory_order_relaxed);
    };
    // The wrapper keeps its own copy of the inner sink, so reassigning the global on the next
    // statement does not change what it calls.
    std::function<void(HidLogLevel, const std::string&, std::string&&)> previous = hid_logger_function;
    hid_logger_function = [&wrapped, previous](HidLogLevel level, const std::string& category,
                                               std::string&& message) {
        wrapped.fetch_add(1, std::memory_order_relaxed);
        previous(level, category, std::move(message));
    };
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([] {
            for (int i = 0; i < kLines; ++i) rpt::log(HidLogLevel::Warning, "line");
        });
    }
    // All loggers are joined before the sink is restored, so the sink is only replaced while no
    // thread logs.
    for (auto& thread : loggers) thread.join();
    hid_logger_function = original;
    // 4 threads of 500 lines each, so both counters must reach 2000.
    EXPECT_EQ(wrapped.load(), kThreads * kLines);
    EXPECT_EQ(reached.load(), kThreads * kLines);
}
