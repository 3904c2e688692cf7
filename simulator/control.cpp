// The control interface of kelvad_sim.h.
#include <cstring>

#include "simulator/simulator.h"

using namespace kelvad_sim;

namespace {

// Every entry point goes through this one instance and its mutex.
Simulator& sim() { return Simulator::instance(); }

// Runs fn under the simulator's lock for the named reader(s).
int each(const char* name, const std::function<void(Device&)>& fn) { return sim().forEachLocked(name, fn); }

// Applies fn to the Behaviour stored under report id id in each named reader's firmware.
int withBehaviour(const char* name, uint16_t id, const std::function<void(Behaviour&)>& fn) {
    return each(name, [&](Device& d) { fn(d.fw->behaviours[id]); });
}

// Validates type 0 to 15 and access 0 to 3 before any reader is touched, then replaces the whole
// Field under id; a null field name is stored as empty.
int setField(const char* name, uint16_t id, const char* fieldName, int type, std::vector<uint8_t> value,
             int access) {
    if (type < 0 || type > 15 || access < 0 || access > 3) return -1;
    return each(name, [&](Device& d) {
        d.fw->fields[id] = Field{fieldName ? fieldName : "", static_cast<uint8_t>(type), value,
                                 static_cast<uint8_t>(access)};
    });
}

// Both bounds are inclusive.
bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

extern "C" {

// Clears the simulator's state while holding its mutex.
void kelvad_sim_reset(void) {
    std::lock_guard lk(sim().mutex);
    sim().reset();
}

// An unknown model name (a null one is looked up as empty) or a null name fails with -1; otherwise
// returns the new reader's index.
int kelvad_sim_attach(const char* model, const char* name, int bootloader) {
    const auto m = modelFromName(model ? model : "");
    if (!m || !name) return -1;
    std::lock_guard lk(sim().mutex);
    return sim().attach(*m, name, bootloader ? Mode::Bootloader : Mode::Application).index;
}

// Only schedules the attach, so success is 0 rather than an index; a negative delay fails with -1.
int kelvad_sim_attach_after(const char* model, const char* name, int bootloader, int delay_ms) {
    const auto m = modelFromName(model ? model : "");
    if (!m || !name || delay_ms < 0) return -1;
    std::lock_guard lk(sim().mutex);
    sim().attachAfter(*m, name, bootloader ? Mode::Bootloader : Mode::Application, delay_ms);
    return 0;
}

// -1 when no reader has that name.
int kelvad_sim_detach(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    if (!d) return -1;
    sim().detach(*d);
    return 0;
}

// A reader the simulator knows but that is not on the bus counts as detached.
int kelvad_sim_is_attached(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    return d && d->onBus ? 1 : 0;
}

// bootloader below 0 accepts either mode; otherwise the firmware mode must match it. Returns 1 at
// once when already true, else waits on changed until the condition holds or timeout_ms runs out,
// then returns 0.
int kelvad_sim_wait_attached(const char* name, int bootloader, int timeout_ms) {
    std::unique_lock lk(sim().mutex);
    auto there = [&] {
        Device* d = sim().find(name);
        return d && d->onBus && (bootloader < 0 || (d->fw->mode == Mode::Bootloader) == (bootloader != 0));
    };
    return sim().changed.wait_for(lk, std::chrono::milliseconds(timeout_ms), there) ? 1 : 0;
}

// A null serial clears bootHasSerial, which keeps "no serial" apart from an empty one.
int kelvad_sim_set_boot_serial(const char* name, const char* boot_serial) {
    return each(name, [&](Device& d) {
        d.bootHasSerial = boot_serial != nullptr;
        d.bootSerial = boot_serial ? boot_serial : "";
    });
}

// Only 1 to 8 entries are accepted.
int kelvad_sim_set_hid_entries(const char* name, int entries) {
    if (entries < 1 || entries > 8) return -1;
    return each(name, [&](Device& d) { d.hidEntries = entries; });
}

// rawSerialSet is set even for null, which stores an explicitly absent serial instead of leaving
// it unset.
int kelvad_sim_set_raw_serial(const char* name, const wchar_t* serial) {
    return each(name, [&](Device& d) {
        d.rawSerialSet = true;
        d.rawSerial = serial ? std::optional<std::wstring>(serial) : std::nullopt;
    });
}

// Stored on the device itself, unlike the boot time, which lives in its firmware state.
int kelvad_sim_set_reboot_delay(const char* name, int delay_ms) {
    if (delay_ms < 0) return -1;
    return each(name, [&](Device& d) { d.rebootDelayMs = delay_ms; });
}

int kelvad_sim_set_reboot_unacknowledged(const char* name, int on) {
    return each(name, [&](Device& d) { d.rebootUnacknowledged = on != 0; });
}

int kelvad_sim_set_boot_time(const char* name, int boot_ms) {
    if (boot_ms < 0) return -1;
    return each(name, [&](Device& d) { d.fw->bootTimeMs = boot_ms; });
}

int kelvad_sim_reboot_count(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    return d ? d->rebootCount : -1;
}

// A null value is allowed only with length 0, which stores an empty field.
int kelvad_sim_set_field(const char* name, uint16_t id, const char* field_name, int type, const void* value,
                         size_t length, int access) {
    if (!value && length) return -1;
    const auto* bytes = static_cast<const uint8_t*>(value);
    return setField(name, id, field_name, type, std::vector<uint8_t>(bytes, bytes + length), access);
}

// Least significant byte first, e.g. 0x11223344 becomes 44 33 22 11.
int kelvad_sim_set_field_u32(const char* name, uint16_t id, const char* field_name, uint32_t value, int access) {
    std::vector<uint8_t> v;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return setField(name, id, field_name, KELVAD_SIM_FIELD_U32, v, access);
}

// Any nonzero value is stored as the single byte 1.
int kelvad_sim_set_field_bool(const char* name, uint16_t id, const char* field_name, int value, int access) {
    return setField(name, id, field_name, KELVAD_SIM_FIELD_BOOL, {static_cast<uint8_t>(value ? 1 : 0)}, access);
}

// The float's four bytes are copied in host byte order.
int kelvad_sim_set_field_float(const char* name, uint16_t id, const char* field_name, float value, int access) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &value, 4);
    return setField(name, id, field_name, KELVAD_SIM_FIELD_FLOAT, v, access);
}

// The text is stored without its terminating NUL; a null text fails instead of storing an empty
// field.
int kelvad_sim_set_field_text(const char* name, uint16_t id, const char* field_name, const char* value, int access) {
    if (!value) return -1;
    return setField(name, id, field_name, KELVAD_SIM_FIELD_TEXT,
                    std::vector<uint8_t>(value, value + std::strlen(value)), access);
}

int kelvad_sim_remove_field(const char* name, uint16_t id) {
    return each(name, [&](Device& d) { d.fw->fields.erase(id); });
}

// -1 when the reader or the field is missing; otherwise the result of copyOut with the caller's
// buffer and capacity.
int kelvad_sim_get_field(const char* name, uint16_t id, void* buffer, size_t capacity) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    if (!d) return -1;
    auto it = d->fw->fields.find(id);
    if (it == d->fw->fields.end()) return -1;
    return copyOut(it->second.value, buffer, capacity);
}

// initialized and measuring turn any nonzero value into 1; boot_completed keeps -1 as -1, turns
// other nonzero values into 1 and rejects anything below -1.
int kelvad_sim_set_status(const char* name, int initialized, int occupied, int error_code, int measuring,
                          int boot_completed) {
    if (!inRange(occupied, 0, 255) || !inRange(error_code, 0, 255) || boot_completed < -1) return -1;
    return each(name, [&](Device& d) {
        auto& s = d.fw->status;
        s.initialized = initialized ? 1 : 0;
        s.occupied = static_cast<uint8_t>(occupied);
        s.errorCode = static_cast<uint8_t>(error_code);
        s.measuring = measuring ? 1 : 0;
        s.bootCompleted = boot_completed < 0 ? -1 : (boot_completed ? 1 : 0);
    });
}

// Any negative uptime is stored as -1.
int kelvad_sim_set_uptime(const char* name, long long uptime) {
    return each(name, [&](Device& d) { d.fw->status.uptime = uptime < 0 ? -1 : uptime; });
}

// All five values must fit int16_t, checked before any reader changes.
int kelvad_sim_set_environment(const char* name, int temperature_centi, int humidity_milli, int accel_x,
                               int accel_y, int accel_z) {
    for (int v : {temperature_centi, humidity_milli, accel_x, accel_y, accel_z})
        if (!inRange(v, -32768, 32767)) return -1;
    return each(name, [&](Device& d) {
        auto& e = d.fw->environment;
        e.temperature = static_cast<int16_t>(temperature_centi);
        e.humidity = static_cast<int16_t>(humidity_milli);
        e.accel[0] = static_cast<int16_t>(accel_x);
        e.accel[1] = static_cast<int16_t>(accel_y);
        e.accel[2] = static_cast<int16_t>(accel_z);
    });
}

// The six words are stored in argument order, sys first and stm_boot last.
int kelvad_sim_set_versions(const char* name, uint32_t sys, uint32_t stm, uint32_t stm_dev, uint32_t esp,
                            uint32_t esp_dev, uint32_t stm_boot) {
    return each(name, [&](Device& d) {
        const uint32_t v[6] = {sys, stm, stm_dev, esp, esp_dev, stm_boot};
        std::copy(std::begin(v), std::end(v), d.fw->versions);
    });
}

// remaining_ms is taken unchecked; percent must fit a byte.
int kelvad_sim_set_progress(const char* name, uint32_t remaining_ms, int percent) {
    if (!inRange(percent, 0, 255)) return -1;
    return each(name, [&](Device& d) {
        d.fw->progressRemainingMs = remaining_ms;
        d.fw->progressPercent = static_cast<uint8_t>(percent);
    });
}

// The five byte-sized fields must be 0 to 255 and rssi must fit int16_t; a failure changes no
// reader.
int kelvad_sim_set_esp_status(const char* name, int connection_state, int last_connection_error, int cloud,
                              uint32_t last_cloud_error, int self_test, uint32_t self_test_errors, int wifi_mode,
                              int rssi) {
    for (int v : {connection_state, last_connection_error, cloud, self_test, wifi_mode})
        if (!inRange(v, 0, 255)) return -1;
    if (!inRange(rssi, -32768, 32767)) return -1;
    return each(name, [&](Device& d) {
        auto& e = d.fw->esp;
        e.connectionState = static_cast<uint8_t>(connection_state);
        e.lastConnectionError = static_cast<uint8_t>(last_connection_error);
        e.cloud = static_cast<uint8_t>(cloud);
        e.lastCloudError = last_cloud_error;
        e.selfTest = static_cast<uint8_t>(self_test);
        e.selfTestErrors = self_test_errors;
        e.wifiMode = static_cast<uint8_t>(wifi_mode);
        e.rssi = static_cast<int16_t>(rssi);
    });
}

// At most 30 slots, each fitting int16_t; count 0 stores an empty list, with or without values.
int kelvad_sim_set_wavelengths(const char* name, const int* values, size_t count) {
    if ((!values && count) || count > 30) return -1;
    std::vector<int16_t> slots;
    for (size_t i = 0; i < count; ++i) {
        if (!inRange(values[i], -32768, 32767)) return -1;
        slots.push_back(static_cast<int16_t>(values[i]));
    }
    return each(name, [&](Device& d) { d.fw->wavelengths = slots; });
}

// Between 1 and 255 modules; null strings in an entry become empty strings.
int kelvad_sim_set_modules(const char* name, const kelvad_sim_module_t* modules, size_t count) {
    if (!modules || count < 1 || count > 255) return -1;
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    std::vector<ModuleValues> table;
    for (size_t i = 0; i < count; ++i) {
        const kelvad_sim_module_t& m = modules[i];
        table.push_back({m.slot_index, text(m.ref_number), text(m.serial_number), text(m.production_date),
                         m.mask_supported_positions, m.wavelength, m.fwhm, m.ampacity, m.num_setup_attempts,
                         m.calibrated_slot_index, m.module_state});
    }
    return each(name, [&](Device& d) { d.fw->modules = table; });
}

int kelvad_sim_set_api_version(const char* name, int version) {
    if (version < 0) return -1;
    return each(name, [&](Device& d) { d.fw->apiVersion = version; });
}

// Any nonzero bootloader selects the second capability list; the ids replace what it held.
int kelvad_sim_set_capabilities(const char* name, int bootloader, const uint16_t* ids, size_t count) {
    if (!ids && count) return -1;
    return each(name, [&](Device& d) { d.fw->capabilities[bootloader ? 1 : 0].assign(ids, ids + count); });
}

// -1 for an unknown reader; otherwise the firmware's recorded heartbeat.
int kelvad_sim_last_heartbeat(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    return d ? d->fw->heartbeat : -1;
}

// Copies as many bytes as the stored plate holds from values.
int kelvad_sim_set_kesta_plate(const char* name, const float values[96]) {
    if (!values) return -1;
    return each(name, [&](Device& d) { std::memcpy(d.fw->kesta.plate, values, sizeof d.fw->kesta.plate); });
}

// page must be -1 to 7; transmissions is stored unchecked.
int kelvad_sim_set_kesta_page_gap(const char* name, int page, int transmissions) {
    if (!inRange(page, -1, 7)) return -1;
    return each(name, [&](Device& d) {
        d.fw->kesta.gapPage = page;
        d.fw->kesta.gapTransmissions = transmissions;
    });
}

// page must be -1 to 6, one narrower than the gap's range; transmissions is stored unchecked.
int kelvad_sim_set_kesta_pages_swapped(const char* name, int page, int transmissions) {
    if (!inRange(page, -1, 6)) return -1;
    return each(name, [&](Device& d) {
        d.fw->kesta.swapPage = page;
        d.fw->kesta.swapTransmissions = transmissions;
    });
}

// Accepts -1 or any value that fits 32 unsigned bits.
int kelvad_sim_set_kesta_reply_integration(const char* name, long long integration_us) {
    if (integration_us < -1 || integration_us > 0xFFFFFFFFLL) return -1;
    return each(name, [&](Device& d) { d.fw->kesta.replyIntegrationUs = integration_us; });
}

long long kelvad_sim_kesta_received_integration(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    return d ? d->fw->kesta.receivedIntegrationUs : -1;
}

int kelvad_sim_kesta_repeats(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    return d ? d->fw->kesta.repeats : -1;
}

// -1 for an unknown reader, otherwise 1 or 0.
int kelvad_sim_is_locked(const char* name) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    return d ? (d->fw->locked ? 1 : 0) : -1;
}

// code must fit 16 bits; a null text becomes empty.
int kelvad_sim_set_ack(const char* name, uint16_t report_id, int code, const char* text) {
    if (!inRange(code, 0, 0xFFFF)) return -1;
    return withBehaviour(name, report_id, [&](Behaviour& b) {
        b.ackCode = static_cast<uint16_t>(code);
        b.ackText = text ? text : "";
    });
}

int kelvad_sim_set_no_ack(const char* name, uint16_t report_id, int on) {
    return withBehaviour(name, report_id, [&](Behaviour& b) { b.noAck = on != 0; });
}

int kelvad_sim_set_no_answer(const char* name, uint16_t report_id, int on) {
    return withBehaviour(name, report_id, [&](Behaviour& b) { b.noAnswer = on != 0; });
}

int kelvad_sim_set_delay(const char* name, uint16_t report_id, int ack_delay_ms, int answer_delay_ms) {
    if (ack_delay_ms < 0 || answer_delay_ms < 0) return -1;
    return withBehaviour(name, report_id, [&](Behaviour& b) {
        b.ackDelayMs = ack_delay_ms;
        b.answerDelayMs = answer_delay_ms;
    });
}

int kelvad_sim_set_pages_reversed(const char* name, uint16_t report_id, int on) {
    return withBehaviour(name, report_id, [&](Behaviour& b) { b.pagesReversed = on != 0; });
}

// mode must lie between KELVAD_SIM_SPLIT_NONE and KELVAD_SIM_SPLIT_SECOND_READ inclusive.
int kelvad_sim_set_split(const char* name, uint16_t report_id, int mode) {
    if (!inRange(mode, KELVAD_SIM_SPLIT_NONE, KELVAD_SIM_SPLIT_SECOND_READ)) return -1;
    return withBehaviour(name, report_id, [&](Behaviour& b) { b.split = mode; });
}

// Erasing the entry drops every behaviour setting for that report id at once, unlike the setters,
// which change one field.
int kelvad_sim_clear_behaviour(const char* name, uint16_t report_id) {
    return each(name, [&](Device& d) { d.fw->behaviours.erase(report_id); });
}

int kelvad_sim_fail_io(const char* name, int fail_reads, int fail_writes) {
    const int rc = each(name, [&](Device& d) {
        d.failReads = fail_reads != 0;
        d.failWrites = fail_writes != 0;
    });
    // Notified after the lock is released, so waiters re-check their conditions against the new
    // failure flags.
    sim().changed.notify_all();
    return rc;
}

// attempts is a count, 0 or more; a negative count fails.
int kelvad_sim_fail_open(const char* name, int attempts) {
    if (attempts < 0) return -1;
    return each(name, [&](Device& d) { d.failOpens = attempts; });
}

int kelvad_sim_inject(const char* name, const uint8_t report[64]) {
    if (!report) return -1;
    // Value-initialised, then filled with r.size() bytes from report and passed to inject for each
    // named reader.
    Report r{};
    std::memcpy(r.data(), report, r.size());
    return each(name, [&](Device& d) { sim().inject(d, r); });
}

size_t kelvad_sim_traffic_count(void) {
    std::lock_guard lk(sim().mutex);
    return sim().traffic.count();
}

// A null out or an index with no entry gives -1 and writes nothing.
int kelvad_sim_traffic_entry(size_t index, kelvad_sim_traffic_t* out) {
    std::lock_guard lk(sim().mutex);
    const kelvad_sim_traffic_t* entry = sim().traffic.at(index);
    if (!out || !entry) return -1;
    *out = *entry;
    return 0;
}

// Traffic and the per-id received counts are cleared together.
void kelvad_sim_clear_traffic(void) {
    std::lock_guard lk(sim().mutex);
    sim().traffic.clear();
    sim().received.clear();
}

// Uses find, so an id never received reads 0.
int kelvad_sim_received_count(uint16_t report_id) {
    std::lock_guard lk(sim().mutex);
    auto it = sim().received.find(report_id);
    return it == sim().received.end() ? 0 : it->second;
}

int kelvad_sim_wait_received(uint16_t report_id, int count, int timeout_ms) {
    std::unique_lock lk(sim().mutex);
    auto enough = [&] { return sim().received[report_id] >= count; };
    // A negative timeout waits with no limit and returns 1; otherwise 1 if count was reached in
    // time, else 0.
    if (timeout_ms < 0) {
        sim().changed.wait(lk, enough);
        return 1;
    }
    return sim().changed.wait_for(lk, std::chrono::milliseconds(timeout_ms), enough) ? 1 : 0;
}

int kelvad_sim_open_handles(void) {
    std::lock_guard lk(sim().mutex);
    return sim().openHandles;
}

int kelvad_sim_close_calls(void) {
    std::lock_guard lk(sim().mutex);
    return sim().closeCalls;
}

int kelvad_sim_open_enumerations(void) {
    std::lock_guard lk(sim().mutex);
    return static_cast<int>(sim().enumerations.size());
}

int kelvad_sim_violations(void) {
    std::lock_guard lk(sim().mutex);
    return sim().violations;
}

const char* kelvad_sim_last_violation(void) {
    // thread_local keeps the returned pointer valid after the lock is released, until the same
    // thread calls again.
    thread_local std::string copy;
    std::lock_guard lk(sim().mutex);
    copy = sim().lastViolation;
    return copy.c_str();
}

}  // extern "C"
