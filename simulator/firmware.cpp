/*
 * Models one reader's firmware answering the host. The constructor takes its defaults from the
 * model's settings for the given serial. listedIds and lists decide which report ids count as
 * supported in the current mode. receive turns one request into an Answer: it ignores the host's
 * acknowledgements, applies any per-id Behaviour set by tests, refuses unlisted or unhandled ids,
 * and otherwise runs the id's handler through an Exchange and builds the ack and replies from it.
 * powerOn resets what a restart loses and applies a chip identity that was queued by flashing.
 */
#include "simulator/firmware.h"

#include <algorithm>

namespace kelvad_sim {

void applyModelDefaults(Firmware& fw, const std::string& serial);  // models.cpp

Firmware::Firmware(Model model, Mode mode, const std::string& serial) : model(model), mode(mode) {
    applyModelDefaults(*this, serial);
}

std::vector<uint16_t> Firmware::listedIds() const {
    // capabilities is indexed by Mode, with 0 for the application and 1 for the bootloader.
    std::vector<uint16_t> ids = capabilities[static_cast<int>(mode)];
    // With apiVersion 0 or below, 0x0050 is dropped even if the mode's list contains it.
    if (apiVersion <= 0) ids.erase(std::remove(ids.begin(), ids.end(), uint16_t{0x0050}), ids.end());
    return ids;
}

bool Firmware::lists(uint16_t id) const {
    // The capability request itself must work before the host knows the list.
    if (id == 0x0010) return true;
    const auto ids = listedIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool Firmware::bootCompleted(Clock::time_point now) const {
    // The order matters: neverBootCompletes overrides everything, then a forced status value of 0
    // or 1, and only then elapsed time. For example, with bootTimeMs 500, this is false 300 ms
    // after power-on.
    if (flash.neverBootCompletes) return false;
    if (status.bootCompleted >= 0) return status.bootCompleted != 0;
    return now - poweredOn >= std::chrono::milliseconds(bootTimeMs);
}

void Firmware::powerOn(Clock::time_point now) {
    poweredOn = now;
    heartbeat = -1;
    // Chunked transfers started before the restart lose their receivers.
    bulkSinks.clear();
    flash.stmTransfer.reset();
    // The queued chip text goes into field 10 as type 2, keeping an existing field name. It is
    // reset so that it is applied only once.
    if (flash.pendingChip) {
        auto& chip = fields[10];
        if (chip.name.empty()) chip.name = "stmChip";
        chip.type = 2;
        chip.value.assign(flash.pendingChip->begin(), flash.pendingChip->end());
        flash.pendingChip.reset();
    }
}

Report makeAck(uint16_t ackedId, uint16_t code, const std::string& text, uint16_t rq) {
    Report r = makeReport(0x0020, rq);
    put16(r, 2, ackedId);
    put16(r, 4, code);
    putText(r, 6, 56, text);
    return r;
}

Answer receive(Firmware& fw, const Report& request, Clock::time_point now) {
    Answer a;
    const uint16_t id = reportId(request);
    // The host acknowledges reports the reader started; nothing answers those.
    if (id == 0x0020) return a;

    Behaviour b;
    // An id with no entry in behaviours gets the default Behaviour.
    if (auto it = fw.behaviours.find(id); it != fw.behaviours.end()) b = it->second;
    // noAck is checked before the capability test, so even an unlisted id then gets no reply at
    // all.
    if (b.noAck) return a;
    a.ackDelayMs = b.ackDelayMs;
    a.answerDelayMs = b.answerDelayMs;
    const uint16_t rq = rqOf(request);

    if (!fw.lists(id)) {
        a.ack = makeAck(id, 1, "report not supported", rq);
        return a;
    }
    // An ackCode of 0 means accept, and the request falls through to its handler.
    if (b.ackCode && *b.ackCode != 0) {
        a.ack = makeAck(id, *b.ackCode, b.ackText, rq);
        return a;
    }
    const auto& map = handlers();
    auto h = map.find(id);
    if (h == map.end()) {
        a.ack = makeAck(id, 1, "not simulated", rq);
        return a;
    }
    Exchange ex(fw, request, now);
    h->second(ex);
    // A handler may suppress the ack entirely, leaving the Answer empty.
    if (!ex.acknowledge) return a;
    a.ack = makeAck(id, ex.ackCode, ex.ackText, rq);
    // A refused request carries no data, reboot or cancellation.
    if (ex.ackCode != 0) return a;
    a.reboot = ex.reboot;
    a.cancelled = ex.cancelled;
    if (!b.noAnswer) a.data = std::move(ex.replies);
    // The reversal happens after the noAnswer check, so it has no effect when the data has been
    // dropped.
    if (b.pagesReversed) std::reverse(a.data.begin(), a.data.end());
    return a;
}

}  // namespace kelvad_sim
