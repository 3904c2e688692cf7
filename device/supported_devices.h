#pragma once

#include <cstdint>
#include <vector>

namespace kelvad::device::library::detail::device {

struct SupportedDevice {
    int32_t type;
    uint16_t pid;
    uint16_t vid;
};

// The readers the library serves, in the order they are listed.
extern const std::vector<SupportedDevice> supportedDevices;

// The type of the first table row with these ids; 0 (Other) when none matches.
int32_t typeFromVidPid(uint16_t vid, uint16_t pid);

}  // namespace kelvad::device::library::detail::device
