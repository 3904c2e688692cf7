// Programs that call exit() while another of their threads is inside a call
// that waits for a reader: an opening (during the reader's start-up exchange,
// or while a reader found in its bootloader reboots), a firmware update (while
// the reader reboots into its bootloader) and a measurement. The scenario is
// the program's only argument. One more calls exit() after an update of a
// FIFO, which must have been answered: had its open() blocked the reader's
// protocol thread, the close at exit would wait for that thread for good.
//
// An exit handler registered before the library's singleton exists runs after
// the library has closed at exit. It checks what the public header promises:
// the waiting call gets no answer; every reader, also the one being opened,
// is closed (its line closed, its heartbeat off, nothing sent to it any more);
// calls made now answer as closed without touching what the close released.
// Logging is never switched on: the program must exit 0 and print nothing, and
// CTest fails it on any output, a sanitizer's report included.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"
#include "tests/c_api/exit_test_timing.h"
#include "tests/c_api/program_check.h"
#include "tests/firmware_update/tarvo_update_package.h"

namespace {

using namespace exit_test;
using program_check::check;
using program_check::fail;

constexpr const char* kReader = "R1";
constexpr uint16_t kCapabilitiesReport = 0x0010;
constexpr uint16_t kRebootReport = 0x0100;
constexpr uint16_t kKestaTrigger = 0x0340;
constexpr uint16_t kVersionsReport = 0x0080;
constexpr uint16_t kHeartbeatReport = 0x0040;

// What the scenario set up for the check after the library's close.
struct State {
    std::string serial = kReader;
    kelvad_device_t descriptor{};
    // The handle the waiting call uses; 1 for an opening, the first handle given out.
    unsigned int handle = 1;
    kelvad_device_state* status = nullptr;
    kelvad_kesta_measurement_config_t* kestaConfig = nullptr;
    kelvad_kesta_measurement_result_t* kestaResult = nullptr;
    // Whether the reader ran with its heartbeat on when exit() was called.
    bool heartbeatOn = false;
    std::atomic<int> answer{kStillWaiting};
    // What the waiting call must have answered by the close.
    int expectedAnswer = kStillWaiting;
    // Set once the calling thread made its further calls after an answer.
    std::atomic<bool> followedUp{false};
};

State state;
// Kept until the end of the process: a global is destroyed after the
// library's exit handler.
std::unique_ptr<package_test::TempDir> packageDir;

void attach(const char* model, int bootloader) {
    kelvad_sim_reset();
    check(kelvad_sim_attach(model, kReader, bootloader) >= 0, "attach");
}

// The only listed reader, copied: the listed array is released at the close.
void listTheReader() {
    kelvad_device_t* devices = nullptr;
    int count = 0;
    kelvad_available_devices(&devices, &count);
    check(count == 1, "readers listed", count);
    state.serial = devices[0].sn;
    state.descriptor = devices[0];
    state.descriptor.sn = state.serial.c_str();
}

void openTheReader() {
    listTheReader();
    check(kelvad_open_device(&state.descriptor, &state.handle) == NO_ERROR, "open");
    check(kelvad_create_device_status(&state.status) == NO_ERROR, "create the status");
}

// Runs the call on a thread of its own. When it answers, the thread goes on
// as a caller would, with further calls on the handle.
void startWaitingCall(std::function<kelvad_error_code()> call) {
    std::thread([call = std::move(call)] {
        state.answer = call();
        kelvad_free_device(state.handle);
        (void)kelvad_device_open(state.handle);
        state.followedUp = true;
    }).detach();
}

void waitUntilReceived(uint16_t reportId) {
    check(kelvad_sim_wait_received(reportId, 1, 10000) == 1, "the waited-for request was not sent", reportId);
}

// Each scenario leaves a call waiting on another thread.
void openDuringTheStartUpExchange() {
    attach("tarvo", 0);
    listTheReader();
    check(kelvad_sim_set_delay(kReader, kCapabilitiesReport, 0, kAnswerDelayMs) == 0, "delay");
    startWaitingCall([] {
        unsigned int handle = 0;
        return kelvad_open_device(&state.descriptor, &handle);
    });
    waitUntilReceived(kCapabilitiesReport);
}

void openWhileTheReaderLeavesItsBootloader() {
    attach("tarvo", 1);
    listTheReader();
    startWaitingCall([] {
        unsigned int handle = 0;
        return kelvad_open_device(&state.descriptor, &handle);
    });
    waitUntilReceived(kRebootReport);
}

void updateWhileTheReaderRebootsIntoItsBootloader() {
    using namespace package_test;
    attach("tarvo", 0);
    openTheReader();
    packageDir = std::make_unique<TempDir>();
    static const std::string path = tarvoPackage(*packageDir, "stm.zip", {stmImage("stm.bin", TarvoStmVersion + 1)},
                                                 {{"stm.bin", pattern(480, 1), true}});
    startWaitingCall([] { return kelvad_update_device(state.handle, path.c_str()); });
    waitUntilReceived(kRebootReport);
}

// Another reader's reboot holds the process's turn for its whole search (it
// never comes back), so the reader's own reboot waits for it.
void updateWhileAnotherReaderReboots() {
    using namespace package_test;
    constexpr const char* other = "R2";
    attach("tarvo", 0);
    openTheReader();
    check(kelvad_sim_attach("tarvo", other, 0) >= 0, "attach the other reader");
    check(kelvad_sim_set_reboot_delay(other, 600000) == 0, "keep the other reader away");
    kelvad_device_t* devices = nullptr;
    int count = 0;
    kelvad_available_devices(&devices, &count);
    static unsigned int otherHandle = 0;
    for (int i = 0; i < count; ++i) {
        if (std::string_view(devices[i].sn) == other) {
            check(kelvad_open_device(&devices[i], &otherHandle) == NO_ERROR, "open the other reader");
        }
    }
    check(otherHandle != 0, "the other reader is listed");
    packageDir = std::make_unique<TempDir>();
    static const std::string path = tarvoPackage(*packageDir, "stm.zip", {stmImage("stm.bin", TarvoStmVersion + 1)},
                                                 {{"stm.bin", pattern(480, 1), true}});
    // Its answer is never looked at: the call stays inside once the library closed.
    std::thread([] { (void)kelvad_update_device(otherHandle, path.c_str()); }).detach();
    waitUntilReceived(kRebootReport);
    const int versionsRead = kelvad_sim_received_count(kVersionsReport);
    startWaitingCall([] { return kelvad_update_device(state.handle, path.c_str()); });
    check(kelvad_sim_wait_received(kVersionsReport, versionsRead + 1, 10000) == 1, "the update read no versions");
    // The other reader is away: a heartbeat after the versions were read is
    // the reader's own, a while after its update asked for its reboot.
    const int heartbeats = kelvad_sim_received_count(kHeartbeatReport);
    check(kelvad_sim_wait_received(kHeartbeatReport, heartbeats + 1, 10000) == 1, "no heartbeat");
    state.heartbeatOn = true;
}

void updateFromAFifo() {
    attach("tarvo", 0);
    openTheReader();
    packageDir = std::make_unique<package_test::TempDir>();
    static const std::string path = packageDir->file("package.fifo").string();
    check(mkfifo(path.c_str(), 0600) == 0, "mkfifo");
    state.expectedAnswer = FIRMWARE_UPDATE_FILE_NOT_VALID;
    startWaitingCall([] { return kelvad_update_device(state.handle, path.c_str()); });
    // Time enough for the sanitizer builds; no answer by then, and exit()
    // comes while the update still waits.
    waitForTheAnswer([] { return state.followedUp.load(); }, 10s);
}

void measureALuminescencePlate() {
    attach("kesta", 0);
    openTheReader();
    check(kelvad_create_kesta_measurement_config(&state.kestaConfig) == NO_ERROR, "create the configuration");
    check(kelvad_create_kesta_measurement_result(&state.kestaResult) == NO_ERROR, "create the result");
    for (bool& well : state.kestaConfig->selected_wells) well = true;
    state.heartbeatOn = true;
    check(kelvad_sim_set_delay(kReader, kKestaTrigger, 0, kAnswerDelayMs) == 0, "delay");
    startWaitingCall([] { return kelvad_kesta_measure(state.handle, state.kestaConfig, state.kestaResult); });
    waitUntilReceived(kKestaTrigger);
}

// Calls made after the close, as a later exit handler or a thread still
// running would make them: each answers as closed and touches nothing the
// close released (the structures made before exit() among it).
void callAfterTheClose() {
    float value = 0;
    check(!kelvad_device_open(state.handle), "kelvad_device_open after the close");
    check(!kelvad_device_temperature_supported(state.handle), "a capability query after the close");
    check(kelvad_get_device_status(state.handle, state.status) == DEVICE_CLOSED, "a status read after the close");
    check(kelvad_get_device_temperature(state.handle, &value) == DEVICE_CLOSED, "a value read after the close");
    check(kelvad_kesta_measure(state.handle, state.kestaConfig, state.kestaResult) == DEVICE_CLOSED,
          "a measurement after the close");
    check(kelvad_update_device(state.handle, "/nonexistent/package.zip") == DEVICE_CLOSED,
          "an update after the close");

    unsigned int handle = 99;
    check(kelvad_open_device(&state.descriptor, &handle) == DEVICE_CLOSED, "an opening after the close");
    check(handle == 0, "the handle of an opening after the close", handle);
    kelvad_device_state* status = nullptr;
    check(kelvad_create_device_status(&status) == DEVICE_CLOSED && status == nullptr,
          "a create function after the close");
    kelvad_device_t* devices = &state.descriptor;
    int count = -1;
    kelvad_available_devices(&devices, &count);
    check(devices == nullptr && count == 0, "the reader list after the close", count);

    kelvad_free_device_status(state.status);
    kelvad_free_kesta_measurement_config(state.kestaConfig);
    kelvad_free_kesta_measurement_result(state.kestaResult);
    kelvad_free_available_devices();
    kelvad_free_device(state.handle);
    kelvad_enable_logging(false);
    (void)kelvad_available_devices_count();
}

// Registered before the library's singleton exists, so it runs after the
// singleton's exit handler.
void afterTheLibraryClosed() {
    // Meanwhile the reader's delayed answer arrives: nothing may take it.
    const size_t trafficBefore = kelvad_sim_traffic_count();
    waitForTheAnswer([] { return state.followedUp.load(); });
    check(state.answer.load() == state.expectedAnswer, "the waiting call's answer", state.answer.load());
    check(kelvad_sim_open_handles() == 0, "a reader's line is still open after the close", kelvad_sim_open_handles());
    if (state.heartbeatOn) check(kelvad_sim_last_heartbeat(kReader) == 0, "the heartbeat was not switched off");
    for (size_t i = trafficBefore; i < kelvad_sim_traffic_count(); ++i) {
        kelvad_sim_traffic_t entry{};
        if (kelvad_sim_traffic_entry(i, &entry) == 0 && entry.direction == KELVAD_SIM_TO_DEVICE) {
            fail("a report was sent after the close", entry.data[0] | (entry.data[1] << 8));
        }
    }
    callAfterTheClose();
}

struct Scenario {
    std::string_view name;
    void (*leaveACallWaiting)();
};

constexpr Scenario kScenarios[] = {
    {"opening", openDuringTheStartUpExchange},
    {"opening_reboot", openWhileTheReaderLeavesItsBootloader},
    {"update", updateWhileTheReaderRebootsIntoItsBootloader},
    {"update_waiting_for_a_reboot", updateWhileAnotherReaderReboots},
    {"measurement", measureALuminescencePlate},
    {"update_fifo", updateFromAFifo},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: exit_during_calls <scenario>");
    const Scenario* scenario = nullptr;
    for (const auto& s : kScenarios) {
        if (s.name == argv[1]) scenario = &s;
    }
    if (scenario == nullptr) fail("unknown scenario");
    if (std::atexit(afterTheLibraryClosed) != 0) fail("atexit");
    scenario->leaveACallWaiting();
    std::exit(0);
}
