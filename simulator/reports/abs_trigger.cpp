// The absorbance trigger 0x0320: a Tarvo answers a measurement with pages of
// 0x0500, a Pelto with readings of 0x0400; a calibration ends at once (Tarvo)
// or with the status (Pelto).
#include <cstring>
#include <vector>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

namespace {

// Only kRepeatRequest is tested in the request; the other flags go into byte 60 of each 0x0500
// page, and kRepeatedPage is added to kResultPage on a repeat.
constexpr uint8_t kRepeatRequest = 0x08;  // request byte 7
constexpr uint8_t kResultPage = 0x01;     // page byte 60
constexpr uint8_t kAuxPage = 0x02;
constexpr uint8_t kRepeatedPage = 0x08;
constexpr uint8_t kEndsRequest = 0x10;
constexpr int kPages = 8;
constexpr uint32_t kTarvoDurationMs = 2500;
constexpr uint32_t kPeltoDurationMs = 1500;

// Counts one transmission against a fault; true when it applies to this one.
bool applies(int& transmissions) {
    // Zero means the fault is off; a positive count is used up one transmission at a time, and a
    // negative one applies every time.
    if (transmissions == 0) return false;
    if (transmissions > 0) --transmissions;
    return true;
}

Report tarvoPage(const Exchange& ex, int page, const std::array<float, 96>& plate, int16_t sig, int16_t ref,
                 uint8_t flags) {
    Report r = ex.replyTo(0x0500);
    r[2] = static_cast<uint8_t>(page);
    r[3] = kPages;
    put16(r, 4, static_cast<uint16_t>(sig));
    put16(r, 6, static_cast<uint16_t>(ref));
    put32(r, 8, kTarvoDurationMs);
    for (int k = 0; k < 12; ++k) {
        uint32_t bits = 0;
        // Each page carries twelve wells with the float bits copied unchanged, so page 2 holds
        // wells 24 to 35.
        std::memcpy(&bits, &plate[page * 12 + k], 4);
        put32(r, 12 + 4 * k, bits);
    }
    r[60] = flags;
    // Percent done after this page: page 0 gives 12, page 7 gives 100.
    r[61] = static_cast<uint8_t>(100 * (page + 1) / kPages);
    return r;
}

void tarvoMeasurement(Exchange& ex, int16_t sig, int16_t ref, uint8_t flags) {
    AbsorbanceState& st = ex.fw.absorbance;
    // A repeat request with no earlier measurement is measured anew, so last is always set below.
    const bool repeat = (flags & kRepeatRequest) != 0 && st.last.has_value();
    if (!repeat) {
        AbsorbanceState::Measurement m{st.plate, st.auxPlate, sig, ref};
        // The recorded sig and ref come from replyWavelengths when it is set, so repeats name them
        // too.
        if (st.replyWavelengths) {
            m.sig = (*st.replyWavelengths)[0];
            m.ref = (*st.replyWavelengths)[1];
        }
        st.last = m;
        ++st.measurements;
    }
    const AbsorbanceState::Measurement& m = *st.last;
    // Auxiliary pages go first, all eight in order, and the gap and swap faults do not touch them.
    if (m.aux)
        for (int p = 0; p < kPages; ++p) ex.reply(tarvoPage(ex, p, *m.aux, m.sig, m.ref, kAuxPage));
    std::vector<int> order;
    for (int p = 0; p < kPages; ++p) order.push_back(p);
    // The swap is checked before the gap, and each fault uses up a transmission only when its page
    // is in range.
    if (st.swapPage >= 0 && st.swapPage + 1 < kPages && applies(st.swapTransmissions))
        std::swap(order[st.swapPage], order[st.swapPage + 1]);
    // The gap removes the entry at position gapPage of the order, which leaves seven result pages.
    if (st.gapPage >= 0 && st.gapPage < kPages && applies(st.gapTransmissions))
        order.erase(order.begin() + st.gapPage);
    const uint8_t pageFlags = repeat ? kResultPage | kRepeatedPage : kResultPage;
    for (int p : order) ex.reply(tarvoPage(ex, p, m.plate, m.sig, m.ref, pageFlags));
}

void peltoMeasurement(Exchange& ex, uint16_t sig) {
    const AbsorbanceState& st = ex.fw.absorbance;
    const uint16_t wavelength = st.replyWavelengths ? static_cast<uint16_t>((*st.replyWavelengths)[0]) : sig;
    // transients+1 readings are sent; with the default of 2, byte 24 reads 0, 0, 1, so only the
    // last reading is marked final.
    for (int i = 0; i <= st.transients; ++i) {
        Report r = ex.replyTo(0x0400);
        const int32_t values[4] = {st.signal, st.reference, st.signalZero, st.referenceZero};
        for (int k = 0; k < 4; ++k) {
            // Each intensity goes out twice, once from byte 2 on and again from byte 26 on.
            put32(r, 2 + 4 * k, static_cast<uint32_t>(values[k]));
            put32(r, 26 + 4 * k, static_cast<uint32_t>(values[k]));
        }
        put32(r, 18, kPeltoDurationMs);
        put16(r, 22, wavelength);
        r[24] = i == st.transients ? 1 : 0;
        ex.reply(r);
    }
}

}  // namespace

void installAbsTrigger(HandlerMap& map) {
    map[0x0320] = [](Exchange& ex) {
        const auto sig = static_cast<int16_t>(get16(ex.request, 2));
        const auto ref = static_cast<int16_t>(get16(ex.request, 4));
        // Any nonzero byte 6 asks for a calibration.
        const bool calibration = ex.request[6] != 0;
        const uint8_t flags = ex.request[7];
        switch (ex.fw.model) {
        case Model::Tarvo:
            if (calibration) {
                // A Tarvo calibration is a single page with count 1 and the end flag, carrying no
                // values.
                Report r = ex.replyTo(0x0500);
                r[3] = 1;
                r[60] = kEndsRequest;
                ex.reply(r);
                return;
            }
            tarvoMeasurement(ex, sig, ref, flags);
            return;
        case Model::Pelto:
            if (calibration) {
                // A Pelto calibration gets the same answer a status request would get.
                handlers().at(0x0300)(ex);
                return;
            }
            peltoMeasurement(ex, static_cast<uint16_t>(sig));
            return;
        case Model::Kesta:
            ex.refuse(1, "not simulated");
            return;
        }
    };
}

}  // namespace kelvad_sim
