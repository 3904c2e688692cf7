// The control interface of kelvad_sim_flash.h.

#include "simulator/simulator.h"

using namespace kelvad_sim;

namespace {

Simulator& sim() { return Simulator::instance(); }

// Runs fn under the simulator's lock for the named reader(s).
int each(const char* name, const std::function<void(Device&)>& fn) { return sim().forEachLocked(name, fn); }

}  // namespace

extern "C" {

int kelvad_sim_stm_flash(const char* name, uint8_t* buffer, size_t capacity) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    // -1 when no reader matches; otherwise the result comes from copyOut.
    return d ? copyOut(d->fw->flash.stm, buffer, capacity) : -1;
}

int kelvad_sim_esp_flash(const char* name, uint32_t address, uint8_t* buffer, size_t capacity) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    if (!d) return -1;
    // ESP flash is kept per start address, so only an exact address match finds an image.
    auto it = d->fw->flash.esp.find(address);
    return it == d->fw->flash.esp.end() ? -1 : copyOut(it->second, buffer, capacity);
}

int kelvad_sim_set_refused_block(const char* name, int block, int code, int times) {
    // code must be 1 to 0xFFFF, so 0 is rejected; block may be -1, and times is stored unchecked.
    if (block < -1 || code < 1 || code > 0xFFFF) return -1;
    return each(name, [&](Device& d) {
        auto& f = d.fw->flash;
        f.refusedBlock = block;
        f.refusedCode = static_cast<uint16_t>(code);
        f.refusedTimes = times;
    });
}

int kelvad_sim_set_wrong_checksum(const char* name, int on) {
    return each(name, [&](Device& d) { d.fw->flash.wrongChecksum = on != 0; });
}

int kelvad_sim_set_chip_after_flash(const char* name, const char* chip, int times) {
    if (!chip) return -1;
    return each(name, [&](Device& d) {
        // The chip text is copied into a std::string, so the caller's buffer may be freed
        // afterwards.
        d.fw->flash.chipAfterFlash = chip;
        d.fw->flash.chipChanges = times;
    });
}

int kelvad_sim_set_never_boot_complete(const char* name, int on) {
    return each(name, [&](Device& d) { d.fw->flash.neverBootCompletes = on != 0; });
}

int kelvad_sim_set_twin_at_reboot(const char* name, const char* twin) {
    std::lock_guard lk(sim().mutex);
    // A non-null twin must be non-empty and must not name an existing reader. The check and the
    // write happen under one lock, so no reader with that name can appear in between. A null twin
    // stores an empty name.
    if (twin && (!*twin || sim().find(twin))) return -1;
    return sim().forEach(name, [&](Device& d) { d.twinAtReboot = twin ? twin : ""; });
}

int kelvad_sim_set_stays_away(const char* name, int on) {
    return each(name, [&](Device& d) { d.staysAway = on != 0; });
}

int kelvad_sim_set_bootloader_refuses_reboot(const char* name, int code) {
    // code must fit in 16 bits; 0 is accepted.
    if (code < 0 || code > 0xFFFF) return -1;
    return each(name, [&](Device& d) { d.fw->flash.bootloaderRebootRefusal = static_cast<uint16_t>(code); });
}

int kelvad_sim_set_application_never_starts(const char* name, int on) {
    return each(name, [&](Device& d) { d.fw->flash.applicationNeverStarts = on != 0; });
}

}  // extern "C"
