// One 64-byte report as the simulated readers see it, and little-endian
// field access. Kept apart from the library's own report code on purpose:
// a misreading of the wire layout on one side shows up on the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvad_sim {

using Report = std::array<uint8_t, 64>;

constexpr size_t kRqOffset = 62;

inline uint16_t get16(const Report& r, size_t at) {
    return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}
inline uint32_t get32(const Report& r, size_t at) {
    return static_cast<uint32_t>(r[at]) | (static_cast<uint32_t>(r[at + 1]) << 8) |
           (static_cast<uint32_t>(r[at + 2]) << 16) | (static_cast<uint32_t>(r[at + 3]) << 24);
}
inline void put16(Report& r, size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Report& r, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t reportId(const Report& r) { return get16(r, 0); }
inline uint16_t rqOf(const Report& r) { return get16(r, kRqOffset); }

inline Report makeReport(uint16_t id, uint16_t rq) {
    Report r{};
    put16(r, 0, id);
    put16(r, kRqOffset, rq);
    return r;
}

// Copies at most `width` characters of `text` to `at`; the rest stays zero.
inline void putText(Report& r, size_t at, size_t width, const std::string& text) {
    std::memcpy(r.data() + at, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace kelvad_sim
