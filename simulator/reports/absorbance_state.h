// What a simulated absorbance reader measures, and the faults tests switch on
// for its measurement replies (kelvad_sim_absorbance.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kelvad_sim {

struct AbsorbanceState {
    // Tarvo: the 96 well values of a measurement, and the auxiliary values
    // sent ahead of them when set.
    std::array<float, 96> plate = [] {
        std::array<float, 96> p{};
        for (int i = 0; i < 96; ++i) p[i] = 0.05f + 0.01f * static_cast<float>(i);
        return p;
    }();
    std::optional<std::array<float, 96>> auxPlate;

    // A result page left out of, or swapped with the next in, the next
    // transmissions (-1: every one).
    int gapPage = -1;
    int gapTransmissions = 0;
    int swapPage = -1;
    int swapTransmissions = 0;

    // Wavelengths the reply names instead of the requested ones.
    std::optional<std::array<int16_t, 2>> replyWavelengths;

    // The last measurement, which a request with the repeat bit asks for again.
    struct Measurement {
        std::array<float, 96> plate{};
        std::optional<std::array<float, 96>> aux;
        int16_t sig = 0;
        int16_t ref = 0;
    };
    std::optional<Measurement> last;
    int measurements = 0;  // new ones, not repeats

    // Pelto: the intensities of a reading, and how many transient readings
    // precede the final one.
    int32_t signal = 500;
    int32_t reference = 1000;
    int32_t signalZero = 1000;
    int32_t referenceZero = 1000;
    int transients = 2;
};

}  // namespace kelvad_sim
