#pragma once

// Firmware updates through the C interface against the simulated readers and
// their bootloader: packages written at test time and what the reader was
// flashed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "tests/c_api/c_api_fixture.h"
#include "tests/firmware_update/tarvo_update_package.h"

namespace kelvad_capi_test {

using namespace package_test;
using kvd::devices::kelvad::hid::feature::FwUpdate;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;

constexpr uint16_t kReboot = 0x0100;

class UpdateTest : public CApiTest {
protected:
    std::string package(const std::string& name, const std::vector<json>& images, std::vector<Entry> files) {
        return tarvoPackage(dir, name, images, std::move(files));
    }

    TempDir dir;
};

}  // namespace kelvad_capi_test
