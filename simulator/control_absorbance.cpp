// The control interface of kelvad_sim_absorbance.h.
#include <algorithm>

#include "simulator/simulator.h"

using namespace kelvad_sim;

namespace {

// Runs fn on the absorbance state of each device that sim.forEach picks for name. The simulator
// mutex is held for the whole walk, and the result is forEach's own return code.
int eachAbsorbance(const char* name, const std::function<void(AbsorbanceState&)>& fn) {
    Simulator& sim = Simulator::instance();
    std::lock_guard lk(sim.mutex);
    return sim.forEach(name, [&](Device& d) { fn(d.fw->absorbance); });
}

// Copies exactly 96 floats into an array the state owns, so the stored plate never points into the
// caller's buffer; values must have 96 readable floats.
std::array<float, 96> plateOf(const float values[96]) {
    std::array<float, 96> plate{};
    std::copy(values, values + 96, plate.begin());
    return plate;
}

}  // namespace

extern "C" {

int kelvad_sim_set_tarvo_plate(const char* name, const float values[96]) {
    // A null plate is refused here, before the lock is taken; the aux plate setter instead treats
    // null as "clear".
    if (!values) return -1;
    return eachAbsorbance(name, [&](AbsorbanceState& s) { s.plate = plateOf(values); });
}

int kelvad_sim_set_tarvo_aux_plate(const char* name, const float values[96]) {
    return eachAbsorbance(name, [&](AbsorbanceState& s) {
        // A null values clears auxPlate to nullopt; any other pointer stores a copy of the 96
        // wells.
        s.auxPlate = values ? std::optional(plateOf(values)) : std::nullopt;
    });
}

int kelvad_sim_set_tarvo_page_gap(const char* name, int page, int transmissions) {
    // Gap pages 0 to 7 are accepted, and transmissions may be -1 or more; anything else returns -1
    // without touching any device.
    if (page < 0 || page > 7 || transmissions < -1) return -1;
    return eachAbsorbance(name, [&](AbsorbanceState& s) {
        s.gapPage = page;
        s.gapTransmissions = transmissions;
    });
}

int kelvad_sim_set_tarvo_pages_swapped(const char* name, int page, int transmissions) {
    // The same check as the page gap, except the highest page accepted here is 6.
    if (page < 0 || page > 6 || transmissions < -1) return -1;
    return eachAbsorbance(name, [&](AbsorbanceState& s) {
        s.swapPage = page;
        s.swapTransmissions = transmissions;
    });
}

int kelvad_sim_set_abs_reply_wavelengths(const char* name, int on, int signal_nm, int reference_nm) {
    // Accepts both the signed and the unsigned 16-bit range, then casts to int16_t, so 65535 is
    // stored as -1 and 40000 as -25536.
    if (signal_nm < -32768 || signal_nm > 65535 || reference_nm < -32768 || reference_nm > 65535) return -1;
    return eachAbsorbance(name, [&](AbsorbanceState& s) {
        // With on zero the wavelengths are cleared, but the range check above still has to pass
        // first.
        if (on)
            s.replyWavelengths = std::array<int16_t, 2>{static_cast<int16_t>(signal_nm), static_cast<int16_t>(reference_nm)};
        else
            s.replyWavelengths.reset();
    });
}

int kelvad_sim_set_pelto_values(const char* name, int32_t signal, int32_t reference, int32_t signal_zero,
                                int32_t reference_zero, int transients) {
    // Only transients is range-checked (0 to 100); the four raw counts are stored as given.
    if (transients < 0 || transients > 100) return -1;
    return eachAbsorbance(name, [&](AbsorbanceState& s) {
        s.signal = signal;
        s.reference = reference;
        s.signalZero = signal_zero;
        s.referenceZero = reference_zero;
        s.transients = transients;
    });
}

int kelvad_sim_abs_measurements(const char* name) {
    Simulator& sim = Simulator::instance();
    std::lock_guard lk(sim.mutex);
    // Uses find rather than forEach, so one reader is read; -1 when name matches none.
    Device* d = sim.find(name);
    return d ? d->fw->absorbance.measurements : -1;
}

}  // extern "C"
