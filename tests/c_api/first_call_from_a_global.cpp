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
// CTest fails it on any output. With logging, the lines of the opening made
// before main must appear.
#include <cstdlib>
#include <string>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"
#include "tests/c_api/program_check.h"

namespace {

using program_check::check;
using program_check::fail;

constexpr const char* kReader = "R1";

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
        if (name == "logging") kelvad_enable_logging(true);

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
    manager.readTemperature();
    if (scenario() == "freed") manager.free();
    return 0;
}
