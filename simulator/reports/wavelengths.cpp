#include "simulator/reports/reports.h"

namespace kelvad_sim {

// Available wavelengths: thirty int16 slots; slots without a wavelength hold
// whatever the table says there (0 or negative on real readers), the rest 0.
void installWavelengths(HandlerMap& map) {
    map[0x0330] = [](Exchange& ex) {
        Report r = ex.replyTo(0x0330);
        const auto& values = ex.fw.wavelengths;
        for (size_t k = 0; k < values.size() && k < 30; ++k)
            put16(r, 2 + 2 * k, static_cast<uint16_t>(values[k]));
        ex.reply(r);
    };
}

}  // namespace kelvad_sim
