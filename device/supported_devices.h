#pragma once

#include <array>
#include <cstdint>

namespace kelvad::device::library::detail::device {

struct SupportedDevice {
    int32_t type;
    uint16_t pid;
    uint16_t vid;
};

// The readers the library serves, in the order they are listed. A plain
// array: nothing is freed at exit, so a call made while the exit handlers run,
// or after them, still reads it.
extern const std::array<SupportedDevice, 3> supportedDevices;

// The type of the first table row with these ids; 0 (Other) when none matches.
int32_t typeFromVidPid(uint16_t vid, uint16_t pid);

}  // namespace kelvad::device::library::detail::device
