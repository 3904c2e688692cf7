#pragma once

// Firmware updates through the C interface against the simulated readers and
// their bootloader: packages written at test time and what the reader was
// flashed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/c_api/c_api_fixture.h"
#include "tests/firmware_update/package_builder.h"

namespace kelvad_capi_test {

using json = nlohmann::json;
using package_test::Bytes;
using package_test::bytesOf;
using package_test::Entry;
using package_test::pattern;
using package_test::TempDir;

constexpr uint16_t kReboot = 0x0100;
constexpr uint16_t kStmFlashOut = 0x0110;
constexpr uint16_t kEspFlashOut = 0x0111;
// What the simulated Tarvo runs.
constexpr const char* kRef = "QT RVN 204";
constexpr const char* kStmChip = "STM32F401CC";
constexpr const char* kEspChip = "ESP32-S3";
constexpr int kStmVersion = 10400;
constexpr int kEspVersion = 20100;

inline json stmImage(const std::string& file, int version) {
    return {{"type", "STM"}, {"revision", kStmChip}, {"version", version}, {"file", {{"file", file}, {"crc32", 0}}}};
}
inline json espImage(const std::vector<std::pair<std::string, uint32_t>>& files, int version) {
    json list = json::array();
    for (const auto& [name, address] : files) list.push_back({{"file", name}, {"address", address}, {"crc32", 0}});
    return {{"type", "ESP"}, {"revision", kEspChip}, {"version", version}, {"files", list}};
}

class UpdateTest : public CApiTest {
protected:
    std::string package(const std::string& name, const std::vector<json>& images, std::vector<Entry> files) {
        const json manifest = {{"productName", "Tarvo"}, {"supportedRefNumbers", {kRef}}, {"images", images}};
        files.push_back({"manifest.json", bytesOf(manifest.dump()), true});
        const auto path = dir.file(name);
        package_test::writePackage(path, files);
        return path.string();
    }

    Bytes stmFlash(const char* reader) {
        Bytes flash(1 << 20);
        const int size = kelvad_sim_stm_flash(reader, flash.data(), flash.size());
        flash.resize(size < 0 ? 0 : static_cast<size_t>(size));
        return flash;
    }

    Bytes espFlash(const char* reader, uint32_t address) {
        Bytes flash(1 << 20);
        const int size = kelvad_sim_esp_flash(reader, address, flash.data(), flash.size());
        flash.resize(size < 0 ? 0 : static_cast<size_t>(size));
        return flash;
    }

    TempDir dir;
};

}  // namespace kelvad_capi_test
