/*
 * Maps a reader's vendor and product ids to its library type through a fixed table, scanned in
 * order so the first matching row decides.
 */
#include "device/supported_devices.h"

#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail::device {

const std::array<SupportedDevice, 3> supportedDevices = {{
    {PeltoOrTarvo, 0x7a51, 0x16d0},
    {Tarvo, 0x7a52, 0x16d0},
    {Kesta, 0x7a53, 0x16d0},
}};

int32_t typeFromVidPid(uint16_t vid, uint16_t pid) {
    for (const auto& row : supportedDevices) {
        if (row.vid == vid && row.pid == pid) return row.type;
    }
    return Other;
}

}  // namespace kelvad::device::library::detail::device
