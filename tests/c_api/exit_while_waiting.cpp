// A program that calls exit() while another of its threads waits in a read of
// the device information. The reader answers that read only once the library's
// exit handler has run, so a device still working then would write the answer
// into structures that are gone and log through a sink being torn down.
// Logging is never switched on: the program must exit 0 and print nothing, and
// CTest fails it on any output, a sanitizer's report included.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"
#include "tests/c_api/exit_test_timing.h"
#include "tests/c_api/program_check.h"

namespace {

using namespace exit_test;
using program_check::fail;

constexpr const char* kReader = "T1";
constexpr uint16_t kVersionsReport = 0x0080;

std::atomic<int> readResult{kStillWaiting};

// Registered before the library's singleton exists, so it runs after the
// singleton's exit handler: it gives the delayed answer time to arrive. A read
// that completes now has written into freed structures unless it reports the
// device closed.
void afterTheLibraryShutDown() {
    waitForTheAnswer([] { return readResult.load() != kStillWaiting; });
    const int result = readResult.load();
    if (result != kStillWaiting && result != DEVICE_CLOSED) fail("the read completed after the shut-down", result);
}

}  // namespace

int main() {
    if (std::atexit(afterTheLibraryShutDown) != 0) fail("atexit", 0);
    kelvad_sim_reset();
    if (kelvad_sim_attach("tarvo", kReader, 0) < 0) fail("attach", 0);

    kelvad_device_t* devices = nullptr;
    int count = 0;
    kelvad_available_devices(&devices, &count);
    if (count != 1) fail("readers listed", count);
    unsigned int handle = 0;
    if (const kelvad_error_code code = kelvad_open_device(&devices[0], &handle); code != NO_ERROR) fail("open", code);
    kelvad_device_info_t* info = nullptr;
    if (const kelvad_error_code code = kelvad_create_device_information(&info); code != NO_ERROR) fail("create", code);

    const int versionReads = kelvad_sim_received_count(kVersionsReport);
    if (kelvad_sim_set_delay(kReader, kVersionsReport, 0, kAnswerDelayMs) != 0) fail("delay", 0);
    std::thread([handle, info] { readResult = kelvad_get_device_information(handle, info); }).detach();
    if (kelvad_sim_wait_received(kVersionsReport, versionReads + 1, 10000) != 1) fail("version read not sent", 0);
    std::exit(0);
}
