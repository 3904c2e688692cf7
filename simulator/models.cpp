// What each reader model looks like out of the box: USB ids per mode,
// capability lists, data fields and values. Tests change any of it through
// the control interface.
#include <strings.h>

#include <algorithm>

#include "simulator/firmware.h"

namespace kelvad_sim {

namespace {

void text(Firmware& fw, uint16_t id, const char* name, const std::string& value, uint8_t access = 1) {
    Field f{name, 2, std::vector<uint8_t>(value.begin(), value.end()), access};
    fw.fields[id] = f;
}

void u32(Firmware& fw, uint16_t id, const char* name, uint32_t value, uint8_t access = 1) {
    Field f{name, 1, {}, access};
    for (int i = 0; i < 4; ++i) f.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
    fw.fields[id] = f;
}

void boolean(Firmware& fw, uint16_t id, const char* name, bool value, uint8_t access = 1) {
    fw.fields[id] = Field{name, 3, {static_cast<uint8_t>(value ? 1 : 0)}, access};
}

// Constants, not built at start-up: readers may be attached from a test
// program's global constructor.
constexpr uint16_t kBootloaderIds[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0080, 0x0100,
                                       0x0110, 0x0120, 0x0130, 0x0200, 0x0210, 0x0220, 0x0300};

}  // namespace

const char* modelName(Model m) {
    switch (m) {
    case Model::Tarvo: return "Tarvo";
    case Model::Pelto: return "Pelto";
    case Model::Kesta: return "Kesta";
    }
    return "?";
}

std::optional<Model> modelFromName(const std::string& name) {
    if (strcasecmp(name.c_str(), "tarvo") == 0) return Model::Tarvo;
    if (strcasecmp(name.c_str(), "pelto") == 0) return Model::Pelto;
    if (strcasecmp(name.c_str(), "kesta") == 0) return Model::Kesta;
    return std::nullopt;
}

// Tarvo shares 0x7a51 with Pelto while in its bootloader; Pelto uses it in
// both modes; Kesta keeps its own id.
uint16_t productId(Model m, Mode mode) {
    switch (m) {
    case Model::Tarvo: return mode == Mode::Application ? 0x7a52 : 0x7a51;
    case Model::Pelto: return 0x7a51;
    case Model::Kesta: return 0x7a53;
    }
    return 0;
}

// The Tarvo bootloader reports no serial number, the Pelto bootloader one of
// its own; the Kesta bootloader keeps the application's.
std::string defaultBootSerial(Model m, const std::string& appSerial, bool& hasSerial) {
    hasSerial = m != Model::Tarvo;
    if (m == Model::Pelto) return appSerial + "-BL";
    if (m == Model::Kesta) return appSerial;
    return {};
}

void applyModelDefaults(Firmware& fw, const std::string& serial) {
    const uint16_t common[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0070, 0x0080, 0x0100, 0x0200,
                               0x0210, 0x0220, 0x0240, 0x0250, 0x0260, 0x0300, 0x0310, 0x0351, 0x0360};
    auto& app = fw.capabilities[0];
    app.assign(std::begin(common), std::end(common));
    fw.capabilities[1].assign(std::begin(kBootloaderIds), std::end(kBootloaderIds));
    std::string ref, stm, bootloader;
    switch (fw.model) {
    case Model::Tarvo:
        app.insert(app.end(), {0x0040, 0x0111, 0x0280, 0x0290, 0x0320, 0x0330, 0x0370, 0x0371, 0x0500, 0x1000});
        ref = "QT RVN 204";
        stm = "STM32F401CC";
        bootloader = "Bootloader v1.1.0 09-02-2023";
        fw.wavelengths = {405, 450, 492, 620};
        fw.modules = {{0, "QT MOD 405", "M405-000001", "2023-04-12", 0x0F, 405, 85, 25, 1, 0, 1},
                      {1, "QT MOD 450", "M450-000002", "2023-04-12", 0x0F, 450, 90, 25, 1, 1, 1},
                      {2, "QT MOD 492", "M492-000003", "2023-05-02", 0x0F, 492, 100, 30, 1, 2, 1},
                      {3, "QT MOD 620", "M620-000004", "2023-05-02", 0x0F, 620, 120, 30, 1, 3, 1}};
        break;
    case Model::Pelto:
        // No heartbeat: the host keeps it alive by reading field 8.
        app.insert(app.end(), {0x0320, 0x0330, 0x0370, 0x0371, 0x0400});
        ref = "QT LSK 204";
        stm = "STM32L412";
        bootloader = "Bootloader v1.0.4 17-05-2022";
        fw.wavelengths = {450, 0, 620, -1};
        break;
    case Model::Kesta:
        app.insert(app.end(), {0x0040, 0x0111, 0x0280, 0x0290, 0x0340, 0x0600, 0x1000});
        ref = "QT KST 204";
        stm = "STM32G474RE";
        bootloader = "Bootloader v2.0.1 11-11-2023";
        for (int well = 0; well < 96; ++well) fw.kesta.plate[well] = 1000.0f + 7.25f * static_cast<float>(well);
        break;
    }
    std::sort(app.begin(), app.end());
    text(fw, 3, "identification", std::string(modelName(fw.model)) + " SN: " + serial + " REF: " + ref);
    text(fw, 4, "bootloaderVersion", bootloader);
    u32(fw, 7, "requestQueueDepth", 4);
    text(fw, 8, "refNumber", ref);
    text(fw, 10, "stmChip", stm);
    if (fw.model != Model::Pelto) text(fw, 12, "espChip", "ESP32-S3");
    text(fw, 20, "deviceName", std::string("my ") + modelName(fw.model), 3);
    boolean(fw, 21, "buzzerEnabled", true, 3);
    if (fw.model == Model::Tarvo) boolean(fw, 0x1002, "partsAligned", true);
    const uint32_t versions[6] = {240901, 10400, 0, 20100, 0, 10100};
    std::copy(std::begin(versions), std::end(versions), fw.versions);
}

}  // namespace kelvad_sim
