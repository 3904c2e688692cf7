/*
 * Sends one 0x0371 page per module, giving its position, the page count, slot, texts of fixed
 * width and the module's values. Module read uses these pages directly, and module set-up sends
 * them after counting attempts.
 */
#include "simulator/reports/reports.h"

namespace kelvad_sim {

void replyModulePages(Exchange& ex) {
    const auto& modules = ex.fw.modules;
    // The count is capped at 255 so that page numbers and the count fit in one byte; with 300
    // modules only the first 255 are sent.
    const size_t count = modules.size() < 255 ? modules.size() : 255;
    for (size_t i = 0; i < count; ++i) {
        const ModuleValues& m = modules[i];
        Report r = ex.replyTo(0x0371);
        r[2] = static_cast<uint8_t>(i);
        r[3] = static_cast<uint8_t>(count);
        r[4] = m.slotIndex;
        putText(r, 5, 11, m.refNumber);
        putText(r, 16, 12, m.serialNumber);
        putText(r, 28, 11, m.productionDate);
        r[39] = m.maskSupportedPositions;
        put16(r, 40, m.wavelength);
        put16(r, 42, m.fwhm);
        r[44] = m.ampacity;
        put32(r, 45, m.setupAttempts);
        r[49] = m.calibratedSlotIndex;
        r[50] = m.state;
        ex.reply(r);
    }
}

// Module read: one page per module.
void installModuleRead(HandlerMap& map) {
    map[0x0371] = [](Exchange& ex) { replyModulePages(ex); };
}

}  // namespace kelvad_sim
