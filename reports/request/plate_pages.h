#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/raw_report.h"

namespace kvd::devices::kelvad::hid::report::request::plates {

// Measurement results arrive as pages of twelve float values; eight pages
// fill one plate of 96 wells, and page p belongs to plate p / 8.
inline constexpr std::size_t Wells = 96;
inline constexpr std::size_t ValuesPerPage = 12;
inline constexpr std::size_t PagesPerPlate = Wells / ValuesPerPage;

using Plate = std::array<float, Wells>;
using Values = std::array<float, ValuesPerPage>;

inline Values pageValues(const RawReport& report, std::size_t offset) {
    Values values{};
    for (std::size_t i = 0; i < ValuesPerPage; ++i) values[i] = std::bit_cast<float>(report.u32(offset + 4 * i));
    return values;
}

// Grows the list with zero-filled plates as far as the page needs; a page
// number is one byte, so at most 32 plates.
inline void storePage(std::vector<Plate>& plates, uint8_t page, const Values& values) {
    const std::size_t plate = page / PagesPerPlate;
    if (plates.size() <= plate) plates.resize(plate + 1, Plate{});
    const std::size_t first = (page % PagesPerPlate) * ValuesPerPage;
    for (std::size_t i = 0; i < ValuesPerPage; ++i) plates[plate][first + i] = values[i];
}

}  // namespace kvd::devices::kelvad::hid::report::request::plates
