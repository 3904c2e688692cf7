#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvd::devices::kelvad::hid::report {

// One 64-byte HID report as it travels over USB. Multi-byte fields are
// little-endian. Every accessor is bounds-checked against the 64 bytes, so a
// decoder can never read outside the report whatever offset a layout names:
// reads beyond the end yield zero bytes, writes beyond the end are dropped.
struct RawReport {
    static constexpr std::size_t Size = 64;
    static constexpr std::size_t RqOffset = 62;

    std::array<uint8_t, Size> bytes{};

    uint8_t u8(std::size_t offset) const { return offset < Size ? bytes[offset] : 0; }
    uint16_t u16(std::size_t offset) const {
        return static_cast<uint16_t>(u8(offset) | (u8(offset + 1) << 8));
    }
    uint32_t u32(std::size_t offset) const {
        return static_cast<uint32_t>(u16(offset)) | (static_cast<uint32_t>(u16(offset + 2)) << 16);
    }
    int16_t i16(std::size_t offset) const { return static_cast<int16_t>(u16(offset)); }
    int32_t i32(std::size_t offset) const { return static_cast<int32_t>(u32(offset)); }

    void setU8(std::size_t offset, uint8_t value) {
        if (offset < Size) bytes[offset] = value;
    }
    void setU16(std::size_t offset, uint16_t value) {
        setU8(offset, static_cast<uint8_t>(value));
        setU8(offset + 1, static_cast<uint8_t>(value >> 8));
    }
    void setU32(std::size_t offset, uint32_t value) {
        setU16(offset, static_cast<uint16_t>(value));
        setU16(offset + 2, static_cast<uint16_t>(value >> 16));
    }
    void setI16(std::size_t offset, int16_t value) { setU16(offset, static_cast<uint16_t>(value)); }
    void setI32(std::size_t offset, int32_t value) { setU32(offset, static_cast<uint32_t>(value)); }

    // Text up to the first zero byte, at most maxLength bytes, never past the report.
    std::string text(std::size_t offset, std::size_t maxLength) const {
        std::string out;
        for (std::size_t i = 0; i < maxLength && offset + i < Size; ++i) {
            const uint8_t c = bytes[offset + i];
            if (c == 0) break;
            out.push_back(static_cast<char>(c));
        }
        return out;
    }
    // Copies at most maxLength bytes of the text; the rest of the field is left as it is.
    void setText(std::size_t offset, std::string_view value, std::size_t maxLength) {
        for (std::size_t i = 0; i < value.size() && i < maxLength; ++i) {
            setU8(offset + i, static_cast<uint8_t>(value[i]));
        }
    }

    uint16_t reportId() const { return u16(0); }
    void setReportId(uint16_t id) { setU16(0, id); }
    uint16_t rq() const { return u16(RqOffset); }
    void setRq(uint16_t value) { setU16(RqOffset, value); }

    bool operator==(const RawReport&) const = default;
};

// Bits of the message field `rq`.
namespace rq {
inline constexpr uint16_t RequesterMask = 0xC000;
inline constexpr uint16_t RequestNoMask = 0x3F80;
inline constexpr uint16_t MessageNoMask = 0x007F;
inline constexpr uint16_t NumbersMask = RequestNoMask | MessageNoMask;  // requestNo and messageNo
inline constexpr uint16_t HostRequester = 0x4000;
inline constexpr unsigned RequestNoShift = 7;
inline constexpr uint16_t RequestNoCount = (RequestNoMask >> RequestNoShift) + 1;
inline constexpr uint16_t MessageNoCount = MessageNoMask + 1;

constexpr uint16_t requester(uint16_t value) { return value & RequesterMask; }
constexpr uint16_t requestNoBits(uint16_t value) { return static_cast<uint16_t>(value & RequestNoMask); }
constexpr uint8_t requestNo(uint16_t value) { return static_cast<uint8_t>((value & RequestNoMask) >> RequestNoShift); }
constexpr uint8_t messageNo(uint16_t value) { return static_cast<uint8_t>(value & MessageNoMask); }
constexpr uint16_t make(uint16_t requesterBits, uint8_t requestNumber, uint8_t messageNumber) {
    return static_cast<uint16_t>((requesterBits & RequesterMask) |
                                 ((requestNumber << RequestNoShift) & RequestNoMask) |
                                 (messageNumber & MessageNoMask));
}
}  // namespace rq

}  // namespace kvd::devices::kelvad::hid::report
