#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "firmware_update/fw_update_p.h"
#include "protocol/log.h"

namespace kvd::devices::kelvad::hid::feature {

using nlohmann::json;
using report::log;

namespace {

// Reads the keys of one JSON object with their defaults. The manifest comes
// from the package, so every value is checked before it is taken: the first
// key of another type, or a number that is no integer in its field's range,
// spoils the whole manifest, and the reader remembers which key it was.
class ObjectReader {
public:
    ObjectReader(const json& object, std::string& problem) : object_(object), problem_(problem) {}

    bool ok() const { return problem_.empty(); }

    std::string text(const char* key) {
        const json* v = find(key);
        if (v == nullptr) return {};
        if (!v->is_string()) {
            fail(key, "a string");
            return {};
        }
        return v->get<std::string>();
    }

    template <typename T>
    T integer(const char* key, T fallback = 0) {
        const json* v = find(key);
        if (v == nullptr) return fallback;
        // Floats are refused rather than rounded: no field of the manifest has fractions.
        if (!v->is_number_integer()) {
            fail(key, "an integer");
            return fallback;
        }
        constexpr auto min = static_cast<int64_t>(std::numeric_limits<T>::min());
        constexpr auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
        // The parser keeps every non-negative integer as unsigned, so a signed one is negative.
        const bool inRange = v->is_number_unsigned() ? v->get<uint64_t>() <= max : v->get<int64_t>() >= min;
        if (!inRange) {
            fail(key, "in its range");
            return fallback;
        }
        return v->is_number_unsigned() ? static_cast<T>(v->get<uint64_t>()) : static_cast<T>(v->get<int64_t>());
    }

    // A CRC-32: unsigned, or, as some tools write it, a signed 32-bit number
    // below 0 that stands for its two's complement.
    uint32_t crc32(const char* key) {
        const json* v = find(key);
        if (v != nullptr && v->is_number_integer() && !v->is_number_unsigned()) {
            const int64_t value = v->get<int64_t>();
            if (value >= std::numeric_limits<int32_t>::min()) return static_cast<uint32_t>(static_cast<int32_t>(value));
        }
        return integer<uint32_t>(key);
    }

    // The array under the key; null when it is missing or of another type.
    const json* array(const char* key) {
        const json* v = find(key);
        if (v == nullptr || v->is_array()) return v;
        fail(key, "an array");
        return nullptr;
    }

    const json* requiredObject(const char* key) {
        const json* v = find(key);
        if (v != nullptr && v->is_object()) return v;
        fail(key, "an object");
        return nullptr;
    }

    void fail(const std::string& key, const char* expected) {
        if (problem_.empty()) problem_ = "\"" + key + "\" is not " + expected;
    }

private:
    const json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    const json& object_;
    std::string& problem_;
};

// Reads one element of an array as an object; a non-object spoils the manifest.
bool isObject(const json& element, const char* arrayKey, std::string& problem) {
    if (element.is_object()) return true;
    if (problem.empty()) problem = std::string("an element of \"") + arrayKey + "\" is not an object";
    return false;
}

bool readStm(ObjectReader& image, FwUpdate::STMUpdate& stm, std::string& problem) {
    stm.revision = image.text("revision");
    stm.version = image.integer<int32_t>("version");
    stm.releaseDate = image.text("releaseDate");
    const json* file = image.requiredObject("file");
    if (file == nullptr) return false;
    ObjectReader fileReader(*file, problem);
    stm.file = fileReader.text("file");
    stm.crc32 = fileReader.crc32("crc32");
    return image.ok();
}

bool readEsp(ObjectReader& image, FwUpdate::ESPUpdate& esp, std::string& problem) {
    esp.revision = image.text("revision");
    esp.version = image.integer<int32_t>("version");
    esp.releaseDate = image.text("releaseDate");
    esp.maxFlashSize = image.integer<uint32_t>("maxFlashSize", FwUpdate::DefaultMaxFlashSize);
    const json* files = image.array("files");
    if (files == nullptr) return image.ok();
    for (const auto& element : *files) {
        if (!isObject(element, "files", problem)) return false;
        ObjectReader fileReader(element, problem);
        FwUpdate::ESPUpdateFile file;
        file.file = fileReader.text("file");
        file.crc32 = fileReader.crc32("crc32");
        file.address = fileReader.integer<uint32_t>("address");
        if (!fileReader.ok()) return false;
        esp.files.push_back(std::move(file));
    }
    return image.ok();
}

std::optional<UpdateManifest> readManifest(const json& doc, std::string& problem) {
    if (!doc.is_object()) {
        problem = "the top level is not an object";
        return std::nullopt;
    }
    ObjectReader top(doc, problem);
    UpdateManifest manifest;
    manifest.productName = top.text("productName");
    if (const json* refs = top.array("supportedRefNumbers")) {
        for (const auto& ref : *refs) {
            if (!ref.is_string()) {
                top.fail("supportedRefNumbers", "an array of strings");
                return std::nullopt;
            }
            manifest.supportedRefNumbers.push_back(ref.get<std::string>());
        }
    }
    manifest.version = top.integer<int32_t>("version");
    manifest.releaseDate = top.text("releaseDate");
    const json* images = top.array("images");
    if (!top.ok()) return std::nullopt;
    if (images == nullptr) return manifest;
    for (const auto& element : *images) {
        if (!isObject(element, "images", problem)) return std::nullopt;
        ObjectReader image(element, problem);
        const std::string type = image.text("type");
        if (type == "STM") {
            FwUpdate::STMUpdate stm;
            if (!readStm(image, stm, problem)) return std::nullopt;
            manifest.stmUpdates.push_back(std::move(stm));
        } else if (type == "ESP") {
            FwUpdate::ESPUpdate esp;
            if (!readEsp(image, esp, problem)) return std::nullopt;
            manifest.espUpdates.push_back(std::move(esp));
        } else if (!image.ok()) {
            return std::nullopt;
        }
    }
    return manifest;
}

}  // namespace

std::optional<UpdateManifest> FwUpdatePrivate::parseManifest(const std::vector<uint8_t>& bytes) {
    json doc;
    try {
        // Strict: no comments, nothing but white space after the value.
        doc = json::parse(bytes.begin(), bytes.end(), nullptr, true, false);
    } catch (const json::exception& e) {
        log(HidLogLevel::Error, "json parse error {}", e.what());
        return std::nullopt;
    }
    std::string problem;
    auto manifest = readManifest(doc, problem);
    if (!manifest) log(HidLogLevel::Error, "Invalid manifest: {}", problem);
    return manifest;
}

}  // namespace kvd::devices::kelvad::hid::feature
