// A program whose first call into the library comes from the constructor of a
// global object, before main, as an application's reader manager makes it: it
// opens a simulated reader and reads its temperature. main reads it again and
// then frees the reader or leaves it to the library's close at exit. The
// global is defined in this program's own source, which the linker places
// before the library's objects, so its constructor runs before any
// initialiser of the library's sources.
//
// The scenario comes from KELVAD_TEST_FIRST_CALL ("freed", "left_open", or
// "logging", which switches logging on first and leaves the reader open): the
// program has no arguments yet when the constructor runs. Without logging the
// program must print nothing at all, also while the library closes at exit;
// CTest fails it on any output. With logging, the constructor first puts a
// wrapper of its own in front of the log sink, keeping the sink it found and
// calling it on; the wrapper must see the lines of the opening made before
// main with their levels, and those lines must appear.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"
#include "tests/c_api/program_check.h"

// The log sink as an application declares it.
enum class HidLogLevel : int;
extern std::function<void(HidLogLevel, const std::string&, std::string&&)> hid_logger_function;

namespace {

using program_check::check;
using program_check::fail;

constexpr const char* kReader = "R1";

// Lines the wrapper saw, by level (Debug 0 to Critical 4). Never destroyed:
// the wrapper runs until the library's close at exit has ended.
constexpr int kLevels = 5;
std::atomic<int> linesAtLevel[kLevels];

void wrapLogSink() {
    std::function<void(HidLogLevel, const std::string&, std::string&&)> previous = hid_logger_function;
    hid_logger_function = [previous](HidLogLevel level, const std::string& category, std::string&& message) {
        const int index = static_cast<int>(level);
        if (index >= 0 && index < kLevels) linesAtLevel[index].fetch_add(1);
        previous(level, category, std::move(message));
    };
}

std::string scenario() {
    const char* name = std::getenv("KELVAD_TEST_FIRST_CALL");
    return name == nullptr ? std::string() : std::string(name);
}

class ReaderManager {
public:
    ReaderManager() {
        const std::string name = scenario();
        if (name != "freed" && name != "left_open" && name != "logging") fail("unknown scenario");
        kelvad_sim_reset();
        check(kelvad_sim_attach("tarvo", kReader, 0) >= 0, "attach");
        if (name == "logging") {
            wrapLogSink();
            kelvad_enable_logging(true);
        }

        kelvad_device_t* devices = nullptr;
        int count = 0;
        kelvad_available_devices(&devices, &count);
        check(count == 1, "readers listed", count);
        const kelvad_error_code opened = kelvad_open_device(&devices[0], &handle_);
        check(opened == NO_ERROR, "open", opened);
        kelvad_free_available_devices();

        readTemperature();
    }

    void readTemperature() const {
        float temperature = 0;
        const kelvad_error_code read = kelvad_get_device_temperature(handle_, &temperature);
        check(read == NO_ERROR, "temperature", read);
    }
    void free() const { kelvad_free_device(handle_); }

private:
    unsigned int handle_ = 0;
};

ReaderManager manager;

}  // namespace

int main() {
    if (scenario() == "logging") {
        // The report traffic (Debug) and "Device api version: ..." (Info).
        check(linesAtLevel[0].load() > 0 && linesAtLevel[1].load() > 0, "lines the wrapper saw",
              linesAtLevel[0].load());
    }
    manager.readTemperature();
    if (scenario() == "freed") manager.free();
    return 0;
}
