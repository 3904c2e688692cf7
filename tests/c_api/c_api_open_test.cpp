// Listing, opening and freeing readers through the C interface.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/log.h"
#include "tests/c_api/c_api_fixture.h"

namespace kelvad_capi_test {
namespace {

// Adds a helper to the C API fixture that captures what the library prints.
class OpenTest : public CApiTest {
protected:
    // Opens a reader that speaks too new a protocol: the library logs the
    // handshake and the failure. What the library printed meanwhile.
    std::string openTooNewCapturingOutput(const kelvad_device_t& descriptor) {
        // gtest's internal capture redirects standard output until GetCapturedStdout is called.
        testing::internal::CaptureStdout();
        unsigned int handle = 0;
        EXPECT_EQ(open(descriptor, &handle), DEVICE_TOO_NEW);
        // Flushing before the capture is taken includes lines still held in stdout's buffer.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// The exact error text the library logs for a reader that is too new. Both logging tests match it.
const char* const kTooNewText = "Opening the device failed because the api of the device is too new.";

TEST_F(OpenTest, ListsAttachedReadersInTableOrderWithTheirTableTypes) {
    // The readers are attached in the order Kesta, Tarvo, Pelto, so that the different listing
    // order becomes visible.
    ASSERT_GE(kelvad_sim_attach("kesta", "K1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("pelto", "P1", 0), 0);
    EXPECT_EQ(kelvad_available_devices_count(), 3);

    kelvad_device_t* devices = nullptr;
    int count = -1;
    kelvad_available_devices(&devices, &count);
    ASSERT_EQ(count, 3);
    struct Expected {
        kelvad_device_type type;
        const char* sn;
        uint16_t pid;
    };
    // Listing order is Pelto, Tarvo, Kesta whatever the attach order, and a Pelto is listed as
    // PeltoOrTarvo. All three share vendor id 0x16d0, each with its own product id.
    const Expected expected[] = {{PeltoOrTarvo, "P1", 0x7a51}, {Tarvo, "T1", 0x7a52}, {Kesta, "K1", 0x7a53}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i].type, expected[i].type) << i;
        EXPECT_STREQ(devices[i].sn, expected[i].sn) << i;
        EXPECT_EQ(devices[i].vid, 0x16d0) << i;
        EXPECT_EQ(devices[i].pid, expected[i].pid) << i;
    }

    // The previous listing is freed before the next listing.
    kelvad_free_available_devices();
    ASSERT_EQ(kelvad_sim_detach("K1"), 0);
    // After K1 detaches, two readers remain, and the Tarvo stays second after the Pelto.
    kelvad_available_devices(&devices, &count);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(devices[1].sn, "T1");
}

TEST_F(OpenTest, ListingWithANullOutputWritesNothing) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    kelvad_device_t* devices = nullptr;
    int count = -1;
    // A null for either output leaves the other one unwritten: count keeps -1 and devices stays
    // null. Both null is accepted without a crash.
    kelvad_available_devices(nullptr, &count);
    EXPECT_EQ(count, -1);
    kelvad_available_devices(&devices, nullptr);
    EXPECT_EQ(devices, nullptr);
    kelvad_available_devices(nullptr, nullptr);
}

TEST_F(OpenTest, NoReaderListsNothing) {
    EXPECT_EQ(kelvad_available_devices_count(), 0);
    kelvad_device_t* devices = nullptr;
    int count = -1;
    kelvad_available_devices(&devices, &count);
    EXPECT_EQ(count, 0);
}

TEST_F(OpenTest, LibraryVersionIsWrittenOnlyThroughThreeValidPointers) {
    unsigned int major = 7, minor = 7, patch = 7;
    // Any null among the three pointers leaves all of them unwritten, even the valid ones.
    kelvad_library_version(&major, &minor, nullptr);
    kelvad_library_version(nullptr, &minor, &patch);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 7u);
    EXPECT_EQ(patch, 7u);
    kelvad_library_version(&major, &minor, &patch);
    EXPECT_EQ(major, 2024u);
    EXPECT_EQ(minor, 9u);
    EXPECT_EQ(patch, 0u);
}

TEST_F(OpenTest, OpensAListedReaderAndRefusesToOpenItTwice) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    const kelvad_device_t descriptor = listed("T1");
    unsigned int handle = 0;
    ASSERT_EQ(open(descriptor, &handle), NO_ERROR);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(kelvad_device_open(handle));

    // The 99 shows that a refused open writes 0 to the output handle.
    unsigned int second = 99;
    EXPECT_EQ(open(descriptor, &second), DEVICE_ALREADY_OPEN);
    EXPECT_EQ(second, 0u);
    // The reader that the lookup finds is compared, not the caller's ids.
    kelvad_device_t wrongIds = descriptor;
    // With other vendor and product ids, the open still finds T1 by type and serial and refuses it
    // as already open.
    wrongIds.vid = 0x1234;
    wrongIds.pid = 0x5678;
    second = 99;
    EXPECT_EQ(open(wrongIds, &second), DEVICE_ALREADY_OPEN);
    EXPECT_EQ(second, 0u);
    // Only the first open holds a handle in the simulator.
    EXPECT_EQ(kelvad_sim_open_handles(), 1);
}

TEST_F(OpenTest, ADescriptorMustMatchTypeAndSerialByteForByte) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "Tv1", 0), 0);
    const kelvad_device_t descriptor = listed("Tv1");
    struct Case {
        const char* what;
        kelvad_device_type type;
        const char* sn;
    };
    // The serial is compared case-sensitively ("TV1" does not match "Tv1"), the type must match,
    // and an empty serial finds nothing. Each refused open writes 0 to the handle.
    const Case cases[] = {{"serial in another case", Tarvo, "TV1"},
                          {"serial not attached", Tarvo, "Tv2"},
                          {"another type", Kesta, "Tv1"},
                          {"empty serial", Tarvo, ""}};
    for (const auto& c : cases) {
        kelvad_device_t d = descriptor;
        d.type = c.type;
        d.sn = c.sn;
        unsigned int handle = 99;
        EXPECT_EQ(open(d, &handle), DEVICE_NOT_FOUND) << c.what;
        EXPECT_EQ(handle, 0u) << c.what;
    }
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    // Vendor and product id play no part in the search.
    kelvad_device_t otherIds = descriptor;
    otherIds.vid = 1;
    otherIds.pid = 2;
    unsigned int handle = 0;
    // Other ids still open the reader.
    EXPECT_EQ(open(otherIds, &handle), NO_ERROR);
}

TEST_F(OpenTest, NullArgumentsAreRefusedWithoutOpeningAnything) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    const kelvad_device_t descriptor = listed("T1");
    kelvad_device_t noSerial = descriptor;
    noSerial.sn = nullptr;
    const struct {
        const char* name;
        const kelvad_device_t* descriptor;
    } cases[] = {{"null descriptor", nullptr}, {"null serial", &noSerial}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned int handle = 99;
        // Each null case also writes 0 to the output handle.
        EXPECT_EQ(kelvad_open_device(c.descriptor, &handle), INVALID_ARGUMENT);
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(kelvad_open_device(&descriptor, nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    // No 0x0010 request reached the simulator, the request the handshake test below makes the
    // reader refuse, so the arguments were refused before any communication.
    EXPECT_EQ(kelvad_sim_received_count(0x0010), 0);
}

TEST_F(OpenTest, HandlesAreNeverReusedAndAFailedOpenUsesOneUp) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("kesta", "K1", 0), 0);
    // API version 4 makes K1 too new, as in the other too-new tests.
    ASSERT_EQ(kelvad_sim_set_api_version("K1", 4), 0);

    unsigned int first = 0;
    ASSERT_EQ(open(listed("T1"), &first), NO_ERROR);
    kelvad_free_device(first);
    forget(first);
    EXPECT_FALSE(kelvad_device_open(first));

    unsigned int handle = 99;
    // This open fails after its device object was made, and so uses up the handle value after
    // `first`.
    EXPECT_EQ(open(listed("K1"), &handle), DEVICE_TOO_NEW);
    EXPECT_EQ(handle, 0u);
    // Not found and already open fail before a device object exists: no handle is used.
    kelvad_device_t missing = listed("T1");
    missing.sn = "nobody";
    EXPECT_EQ(open(missing, &handle), DEVICE_NOT_FOUND);

    unsigned int again = 0;
    ASSERT_EQ(open(listed("T1"), &again), NO_ERROR);
    // If `first` is n, the too-new open took n + 1, so the next successful open gets n + 2. The
    // freed n is not handed out again.
    EXPECT_EQ(again, first + 2);
}

TEST_F(OpenTest, ATooNewReaderLeavesNothingRunning) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("T1", 4), 0);
    unsigned int handle = 99;
    EXPECT_EQ(open(listed("T1"), &handle), DEVICE_TOO_NEW);
    EXPECT_EQ(handle, 0u);
    // Nothing stays open in the simulator after the too-new refusal.
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

TEST_F(OpenTest, AFailedHandshakeAnswersDeviceClosed) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    // The reader acknowledges request 0x0010 with code 3 and the text "refused".
    ASSERT_EQ(kelvad_sim_set_ack("T1", 0x0010, 3, "refused"), 0);
    unsigned int handle = 99;
    EXPECT_EQ(open(listed("T1"), &handle), DEVICE_CLOSED);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

TEST_F(OpenTest, AnUnpluggedReaderIsClosedUntilFreed) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    ASSERT_TRUE(kelvad_device_open(handle));
    ASSERT_EQ(kelvad_sim_detach("T1"), 0);
    // The unplug is noticed asynchronously, so the test polls.
    ASSERT_TRUE(eventually([&] { return !kelvad_device_open(handle); }));

    float temperature = -1;
    // A closed reader answers DEVICE_CLOSED and leaves the temperature at -1.
    EXPECT_EQ(kelvad_get_device_temperature(handle, &temperature), DEVICE_CLOSED);
    EXPECT_EQ(temperature, -1);
    kelvad_device_state state = KELVAD_DEVICE_STATE_OK;
    EXPECT_EQ(kelvad_get_device_status(handle, &state), DEVICE_CLOSED);
    // The status output is set to UNKNOWN even though the call fails.
    EXPECT_EQ(state, KELVAD_DEVICE_STATE_UNKNOWN);
    // A closed Tarvo passes the alignment test so that the read can say it is closed.
    EXPECT_TRUE(kelvad_device_parts_aligned_supported(handle));
    bool aligned = false;
    EXPECT_EQ(kelvad_get_device_parts_aligned(handle, &aligned), DEVICE_CLOSED);
    kelvad_device_info_t* info = nullptr;
    // The information structure comes from its own create function and is released with the
    // matching free.
    ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR);
    EXPECT_EQ(kelvad_get_device_information(handle, info), DEVICE_CLOSED);
    kelvad_free_device_information(info);
    // The capability tests look at what the reader listed, not at the connection.
    EXPECT_TRUE(kelvad_device_temperature_supported(handle));
}

TEST_F(OpenTest, FreeingAHandleTwiceOrAnUnknownHandleDoesNothing) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    // Handle 0 and a handle never handed out are ignored; the open handle stays open.
    kelvad_free_device(0);
    kelvad_free_device(handle + 1000);
    EXPECT_TRUE(kelvad_device_open(handle));
    kelvad_free_device(handle);
    forget(handle);
    EXPECT_FALSE(kelvad_device_open(handle));
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    // A second free of the same handle is ignored.
    kelvad_free_device(handle);
}

// A read that waits when its handle is freed still gets its answer; the
// handle is unknown at once, and the reader is closed when the read returns.
TEST_F(OpenTest, FreeingAHandleWhileAReadWaitsClosesTheReaderAfterTheRead) {
    const unsigned int handle = attachAndOpen("tarvo", "T1");
    // The environment request, which the temperature read sends.
    constexpr uint16_t kEnvironment = 0x0310;
    // The first value, 2150, comes back as a temperature of 21.5, which is hundredths of a degree.
    ASSERT_EQ(kelvad_sim_set_environment("T1", 2150, 4000, 0, 0, 1000), 0);
    // Delays the simulator's answer to the environment request, so the read is still waiting when
    // the handle is freed.
    ASSERT_EQ(kelvad_sim_set_delay("T1", kEnvironment, 0, 300), 0);
    float temperature = 0;
    // The read runs on its own thread and blocks on the delayed answer.
    auto read = std::async(std::launch::async, [&] { return kelvad_get_device_temperature(handle, &temperature); });
    // Waits until the request has reached the simulator, so the free surely happens while the read
    // waits.
    ASSERT_EQ(kelvad_sim_wait_received(kEnvironment, 1, 5000), 1);

    kelvad_free_device(handle);
    forget(handle);
    EXPECT_FALSE(kelvad_device_open(handle));
    float humidity = 0;
    // Another read on the freed handle is refused at once as an unknown handle, not as closed.
    EXPECT_EQ(kelvad_get_device_humidity(handle, &humidity), INVALID_ARGUMENT);
    EXPECT_EQ(kelvad_sim_open_handles(), 1) << "closed under the waiting read";

    // A bounded wait turns a hang into a failure instead of blocking the test run.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), NO_ERROR);
    EXPECT_FLOAT_EQ(temperature, 21.5f);
    // The simulator's handle closes only after the read has returned.
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    EXPECT_EQ(kelvad_sim_last_heartbeat("T1"), 0);
    // Freeing the handle again afterwards is ignored.
    kelvad_free_device(handle);
}

// The default sink writes "<date> <time> <category>: <message>" to standard output.
TEST_F(OpenTest, LogLinesAreDroppedUntilLoggingIsSwitchedOn) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("T1", 4), 0);
    const kelvad_device_t descriptor = listed("T1");
    // Matches the date, the time, the category kvd.devices.kelvad.hiddevice and the message.
    // regex_replace escapes the message's dots so they match only a literal dot.
    const std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} kvd\\.devices\\.kelvad\\.hiddevice: " +
                          std::regex_replace(std::string(kTooNewText), std::regex("\\."), "\\.") + "\n");

    kelvad_enable_logging(false);
    EXPECT_EQ(openTooNewCapturingOutput(descriptor), "");
    kelvad_enable_logging(true);
    const std::string printed = openTooNewCapturingOutput(descriptor);
    kelvad_enable_logging(false);
    // regex_search tolerates the other lines printed around this one.
    EXPECT_TRUE(std::regex_search(printed, line)) << printed;
    EXPECT_EQ(openTooNewCapturingOutput(descriptor), "");
}

// An application puts its own sink in front of the library's, keeping the
// one it found as a plain function object and calling it on: it sees every
// line of the library with its level, and what it hands on still goes
// through the logging switch to standard output.
TEST_F(OpenTest, AWrapperKeepingThePreviousSinkSeesTheLibrarysLinesWithTheirLevels) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("T1", 4), 0);
    // The library's sink is in place once it was first called, and no reader
    // is open while the sink is replaced.
    const kelvad_device_t descriptor = listed("T1");
    // Copies the library's current sink into a plain std::function, so the wrapper can still call
    // it after hid_logger_function is replaced.
    std::function<void(HidLogLevel, const std::string&, std::string&&)> previous = hid_logger_function;
    std::mutex mutex;
    std::vector<std::pair<HidLogLevel, std::string>> seen;
    // `previous` is captured by value and so survives the reassignment, while the mutex and `seen`
    // are captured by reference.
    hid_logger_function = [&mutex, &seen, previous](HidLogLevel level, const std::string& category,
                                                    std::string&& message) {
        {
            // The mutex guards `seen` in case the sink is called from more than one thread.
            std::lock_guard lock(mutex);
            seen.emplace_back(level, message);
        }
        // The message is moved on only after its copy went into `seen`.
        previous(level, category, std::move(message));
    };

    kelvad_enable_logging(true);
    const std::string printed = openTooNewCapturingOutput(descriptor);
    kelvad_enable_logging(false);
    // A snapshot is taken before the second open adds more lines.
    const std::vector<std::pair<HidLogLevel, std::string>> seenWhileOn = seen;
    const std::string silent = openTooNewCapturingOutput(descriptor);
    // Restores the library's sink, so later tests do not call a wrapper whose captured locals are
    // gone.
    hid_logger_function = previous;

    // Counts the lines of one level whose message starts with the given text.
    auto count = [](const std::vector<std::pair<HidLogLevel, std::string>>& lines, HidLogLevel level,
                    const std::string& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& line) { return line.first == level && line.second.starts_with(start); });
    };
    // Exactly one error line with the too-new text and one info line with the version, plus debug
    // lines for traffic in both directions.
    EXPECT_EQ(count(seenWhileOn, HidLogLevel::Error, kTooNewText), 1);
    EXPECT_EQ(count(seenWhileOn, HidLogLevel::Info, "Device api version: 4"), 1);
    EXPECT_GT(count(seenWhileOn, HidLogLevel::Debug, " <-out--  "), 0);
    EXPECT_GT(count(seenWhileOn, HidLogLevel::Debug, " --in--> "), 0);
    // Every line the wrapper handed on while logging was on was printed.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), static_cast<std::ptrdiff_t>(seenWhileOn.size()));
    // With logging off the wrapper still sees the lines; the sink behind it drops them.
    EXPECT_EQ(count(seen, HidLogLevel::Error, kTooNewText), 2);
    // With logging off, the sink behind the wrapper printed nothing.
    EXPECT_EQ(silent, "");
}

}  // namespace
}  // namespace kelvad_capi_test
