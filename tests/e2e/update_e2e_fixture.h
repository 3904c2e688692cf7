#pragma once

// Whole firmware updates of a session against the simulated reader and its
// bootloader: update packages written at test time, and the update's code.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "device/features/hid_update.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/firmware_update/tarvo_update_package.h"

namespace kelvad_e2e {

using namespace package_test;

class UpdateE2E : public E2ETest {
protected:
    static constexpr auto kUpdateDeadline = std::chrono::seconds(150);

    std::string package(const std::vector<json>& images, std::vector<Entry> files) {
        return tarvoPackage(dir, "package" + std::to_string(++packages) + ".zip", images, std::move(files));
    }

    // The update's code, or UNKNOWN_ERROR when it did not end in time.
    kelvad_error_code update(HidSerialDevice& device, const std::string& path, bool factoryReset = false) {
        auto result = device.update().update(path, factoryReset);
        if (result.wait_for(kUpdateDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the update did not end";
            return UNKNOWN_ERROR;
        }
        return result.get();
    }

    // The addresses of the ESP flash-outs the reader received since `mark`.
    std::vector<uint32_t> espFlashOutAddresses(size_t mark) {
        std::vector<uint32_t> addresses;
        for (const auto& t : traffic(KELVAD_SIM_TO_DEVICE, EspFlashOutId, mark)) {
            addresses.push_back(static_cast<uint32_t>(t.data[2] | t.data[3] << 8 | t.data[4] << 16 | t.data[5] << 24));
        }
        return addresses;
    }

    TempDir dir;
    int packages = 0;
};

}  // namespace kelvad_e2e
