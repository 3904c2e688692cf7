#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvad_test {

// Bytes that differ from their neighbours and from the same offset 256 bytes
// on, so that a block written at a wrong offset or a mixed-up entry shows.
inline std::vector<uint8_t> pattern(std::size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

}  // namespace kelvad_test
