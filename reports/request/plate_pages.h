#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/protocol_handler.h"
#include "protocol/raw_report.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request::plate {

// The 96-well readers send a plate as eight pages of twelve float values:
// page p holds wells (p & 7) * 12 to (p & 7) * 12 + 11 of plate p >> 3.
inline constexpr std::size_t Wells = 96;
inline constexpr std::size_t ValuesPerPage = 12;
inline constexpr std::size_t PagesPerPlate = Wells / ValuesPerPage;
inline constexpr std::size_t ValuesOffset = 12;  // byte of the first value in a page

using Plate = std::array<float, Wells>;
using Plates = std::vector<Plate>;
using PageValues = std::array<float, ValuesPerPage>;

inline PageValues pageValues(const RawReport& report) {
    PageValues values{};
    for (std::size_t k = 0; k < ValuesPerPage; ++k) {
        values[k] = std::bit_cast<float>(report.u32(ValuesOffset + 4 * k));
    }
    return values;
}

// Puts the page's values into place, growing the list with zero-filled plates
// up to the page's plate. A page byte reaches at most plate 31, so a garbled
// page number costs memory bounded by 32 plates.
inline void storePage(Plates& plates, uint8_t page, const PageValues& values) {
    const std::size_t plateIndex = page / PagesPerPlate;
    if (plates.size() <= plateIndex) plates.resize(plateIndex + 1, Plate{});
    const std::size_t first = (page % PagesPerPlate) * ValuesPerPage;
    for (std::size_t k = 0; k < ValuesPerPage; ++k) plates[plateIndex][first + k] = values[k];
}

// Sets `bit` in byte `at` of a pending measurement request, so that every
// later send of it (after a page gap or a timeout) asks the reader to repeat
// the measurement it already made instead of measuring anew.
inline void markRepeat(ProtocolHandler& handler, RequestInfo& requests, uint32_t replyId, std::size_t at,
                       uint8_t bit) {
    RawReport copy = requests.requestReport(replyId);
    copy.setU8(at, static_cast<uint8_t>(copy.u8(at) | bit));
    handler.replaceRequestReport(replyId, copy);
}

// The last page of a reply ends it; a page count of 0 or 1 makes every page the last.
inline bool isLastPage(uint8_t page, uint8_t pageCount) { return int{page} >= int{pageCount} - 1; }

}  // namespace kvd::devices::kelvad::hid::report::request::plate
