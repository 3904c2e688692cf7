#pragma once

// Update packages for the simulated Tarvo, written at test time, and what its
// bootloader was flashed.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "simulator/kelvad_sim_flash.h"
#include "tests/firmware_update/package_builder.h"

namespace package_test {

using json = nlohmann::json;

// The requests that start an STM and an ESP transfer.
inline constexpr uint16_t StmFlashOutId = 0x0110;
inline constexpr uint16_t EspFlashOutId = 0x0111;

// What the simulated Tarvo runs.
inline constexpr const char* TarvoRef = "QT RVN 204";
inline constexpr const char* TarvoStmChip = "STM32F401CC";
inline constexpr const char* TarvoEspChip = "ESP32-S3";
inline constexpr int TarvoStmVersion = 10400;
inline constexpr int TarvoEspVersion = 20100;

inline json stmImage(const std::string& file, int version, const std::string& chip = TarvoStmChip) {
    return {{"type", "STM"}, {"revision", chip}, {"version", version}, {"file", {{"file", file}, {"crc32", 0}}}};
}

inline json espImage(const std::vector<std::pair<std::string, uint32_t>>& files, int version) {
    json list = json::array();
    for (const auto& [name, address] : files) list.push_back({{"file", name}, {"address", address}, {"crc32", 0}});
    return {{"type", "ESP"}, {"revision", TarvoEspChip}, {"version", version}, {"files", list}};
}

// What the simulated Pelto runs (its versions are the Tarvo's).
inline constexpr const char* PeltoRef = "QT LSK 204";
inline constexpr const char* PeltoStmChip = "STM32L412";

// A package for one model with these images and files, and its manifest.
inline std::string modelPackage(const TempDir& dir, const std::string& name, const char* product, const char* ref,
                                const std::vector<json>& images, std::vector<Entry> files) {
    const json manifest = {{"productName", product}, {"supportedRefNumbers", {ref}}, {"images", images}};
    files.push_back({"manifest.json", bytesOf(manifest.dump()), true});
    const auto path = dir.file(name);
    writePackage(path, files);
    return path.string();
}

// A package for the Tarvo with these images and files, and its manifest.
inline std::string tarvoPackage(const TempDir& dir, const std::string& name, const std::vector<json>& images,
                                std::vector<Entry> files) {
    return modelPackage(dir, name, "Tarvo", TarvoRef, images, std::move(files));
}

inline Bytes stmFlash(const char* reader) {
    Bytes flash(1 << 20);
    const int size = kelvad_sim_stm_flash(reader, flash.data(), flash.size());
    flash.resize(size < 0 ? 0 : static_cast<size_t>(size));
    return flash;
}

inline Bytes espFlash(const char* reader, uint32_t address) {
    Bytes flash(1 << 20);
    const int size = kelvad_sim_esp_flash(reader, address, flash.data(), flash.size());
    flash.resize(size < 0 ? 0 : static_cast<size_t>(size));
    return flash;
}

// The flash starts with the image (the rest is padding).
inline bool flashHolds(const Bytes& flashed, const Bytes& image) {
    return flashed.size() >= image.size() && std::equal(image.begin(), image.end(), flashed.begin());
}

}  // namespace package_test
