// The hidapi functions the device library calls, answered by the simulated
// readers. Functions the library does not use fail cleanly.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "simulator/simulator.h"

using kelvad_sim::CallGuard;
using kelvad_sim::Device;
using kelvad_sim::Report;
using kelvad_sim::Simulator;

namespace {

// Allocates with calloc so hid_free_enumeration can release the string with std::free, and the
// zero fill supplies the terminator. On allocation failure it returns null and the field stays
// empty.
wchar_t* dupWide(const std::wstring& s) {
    auto* out = static_cast<wchar_t*>(std::calloc(s.size() + 1, sizeof(wchar_t)));
    if (out) std::wmemcpy(out, s.c_str(), s.size());
    return out;
}

// hid_error must hand back a pointer that outlives the call. The thread_local copy stays valid
// until the same thread calls keep again. An empty message is reported as "Success".
const wchar_t* keep(const std::wstring& s) {
    thread_local std::wstring copy;
    copy = s.empty() ? L"Success" : s;
    return copy.c_str();
}

}  // namespace

extern "C" {

// Only makes sure the simulator singleton exists, so it always succeeds.
int hid_init(void) {
    Simulator::instance();
    return 0;
}

int hid_exit(void) { return 0; }

// A vendor or product id of 0 matches any device. Each on-bus device yields hidEntries list nodes,
// appended through the tail pointer so they keep device order.
struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    auto& sim = Simulator::instance();
    std::lock_guard lk(sim.mutex);
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const auto& d : sim.devices()) {
        if (!d->onBus) continue;
        if (vendor_id && vendor_id != d->vendorId()) continue;
        if (product_id && product_id != d->productId()) continue;
        for (int entry = 0; entry < d->hidEntries; ++entry) {
            auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
            // On allocation failure the device's remaining entries are skipped, and the nodes
            // already linked are still returned.
            if (!info) break;
            info->path = strdup(d->path(entry).c_str());
            info->vendor_id = d->vendorId();
            info->product_id = d->productId();
            // The raw serial overrides the normal one only in Application mode. If it is set to
            // none, no serial is reported even when serial() has one.
            if (d->rawSerialSet && d->fw->mode == kelvad_sim::Mode::Application) {
                if (d->rawSerial) info->serial_number = dupWide(*d->rawSerial);
            } else if (auto sn = d->serial()) {
                info->serial_number = dupWide(kelvad_sim::widen(*sn));
            }
            info->release_number = 0x0100;
            info->manufacturer_string = dupWide(L"Kelvad");
            info->product_string = dupWide(kelvad_sim::widen(kelvad_sim::modelName(d->fw->model)));
            info->usage_page = 0xFF00;
            info->usage = 0x0001;
            info->interface_number = entry;
            info->bus_type = HID_API_BUS_USB;
            *tail = info;
            tail = &info->next;
        }
    }
    // Only a non-empty list is registered in sim.enumerations, which hid_free_enumeration removes
    // it from again.
    if (head) sim.enumerations.insert(head);
    return head;
}

// The list is unregistered under the lock, but its nodes and strings are freed after the lock is
// released.
void hid_free_enumeration(struct hid_device_info* devs) {
    if (!devs) return;
    {
        auto& sim = Simulator::instance();
        std::lock_guard lk(sim.mutex);
        sim.enumerations.erase(devs);
    }
    while (devs) {
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

namespace {

// The first on-bus device that matches wins. Each pending failOpens makes one attempt fail: with
// failOpens at 2, two opens fail and the third succeeds.
hid_device* openMatching(Simulator& sim, const std::function<bool(const Device&)>& match) {
    std::lock_guard lk(sim.mutex);
    for (const auto& d : sim.devices()) {
        if (!d->onBus || !match(*d)) continue;
        if (d->failOpens > 0) {
            --d->failOpens;
            sim.globalError = L"Failed to open the device (simulated)";
            return nullptr;
        }
        sim.globalError.clear();
        return sim.open(*d);
    }
    sim.globalError = L"No HID device with the requested identity";
    return nullptr;
}

}  // namespace

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
    auto& sim = Simulator::instance();
    return openMatching(sim, [&](const Device& d) {
        if (vendor_id && vendor_id != d.vendorId()) return false;
        if (product_id && product_id != d.productId()) return false;
        // A null serial matches any device. A device without a serial never matches a given
        // serial.
        if (!serial_number) return true;
        auto sn = d.serial();
        return sn && kelvad_sim::widen(*sn) == serial_number;
    });
}

hid_device* hid_open_path(const char* path) {
    auto& sim = Simulator::instance();
    // A null path returns null without touching globalError.
    if (!path) return nullptr;
    return openMatching(sim, [&](const Device& d) {
        for (int entry = 0; entry < d.hidEntries; ++entry) {
            if (d.path(entry) == path) return true;
        }
        return false;
    });
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    auto& sim = Simulator::instance();
    CallGuard guard(sim, dev, "hid_write");
    if (!guard.ok()) return -1;
    std::lock_guard lk(sim.mutex);
    // Rechecked under the lock, because the device may have been detached or closed since the
    // guard ran.
    if (!dev->device || dev->closed) return -1;
    if (dev->device->failWrites) {
        dev->lastError = L"The device has been disconnected (write failure)";
        return -1;
    }
    // Checked before the violation message below reads data[0].
    if (!data || length < 2) {
        dev->lastError = L"Invalid write";
        return -1;
    }
    // The readers take exactly one report number byte (0) and 64 report bytes.
    if (length != 65 || data[0] != 0) {
        // The mismatch is only recorded, and the write still goes through. A 33-byte write copies
        // 32 report bytes and leaves the rest zero.
        sim.violation("hid_write of " + std::to_string(length) + " bytes with report number " +
                      std::to_string(data[0]));
    }
    // Byte 0 is the report number; the 64-byte report follows.
    Report r{};
    std::memcpy(r.data(), data + 1, std::min(length - 1, r.size()));
    sim.receiveWrite(dev, r);
    // The reported count includes the report number byte, as the caller passed it.
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    auto& sim = Simulator::instance();
    CallGuard guard(sim, dev, "hid_read_timeout");
    if (!guard.ok()) return -1;
    // This is a unique_lock because sim.read receives the lock itself.
    std::unique_lock lk(sim.mutex);
    if (!data) return -1;
    return sim.read(dev, data, length, milliseconds, lk);
}

// Timeout -1 blocks and 0 returns at once. An unknown handle is treated as blocking and is then
// rejected by the guard in hid_read_timeout. The scoped lock is released first because
// hid_read_timeout locks sim.mutex again.
int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    bool nonblocking = false;
    {
        auto& sim = Simulator::instance();
        std::lock_guard lk(sim.mutex);
        nonblocking = sim.known(dev) && dev->nonblocking;
    }
    return hid_read_timeout(dev, data, length, nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
    auto& sim = Simulator::instance();
    CallGuard guard(sim, dev, "hid_set_nonblocking");
    if (!guard.ok()) return -1;
    std::lock_guard lk(sim.mutex);
    dev->nonblocking = nonblock != 0;
    return 0;
}

void hid_close(hid_device* dev) {
    // A null handle is ignored without going through the guard.
    if (!dev) return;
    auto& sim = Simulator::instance();
    CallGuard guard(sim, dev, "hid_close");
    if (!guard.ok()) return;
    std::lock_guard lk(sim.mutex);
    sim.close(dev);
}

const wchar_t* hid_error(hid_device* dev) {
    auto& sim = Simulator::instance();
    // Without a handle, the error left by the last open attempt is answered.
    if (!dev) {
        std::lock_guard lk(sim.mutex);
        return keep(sim.globalError);
    }
    CallGuard guard(sim, dev, "hid_error");
    if (!guard.ok()) return keep(L"Invalid handle");
    std::lock_guard lk(sim.mutex);
    return keep(dev->lastError);
}

// Functions the simulator does not model report failure: -1 here, and null from
// hid_get_device_info.
int hid_send_feature_report(hid_device*, const unsigned char*, size_t) { return -1; }
int hid_get_feature_report(hid_device*, unsigned char*, size_t) { return -1; }
int hid_get_input_report(hid_device*, unsigned char*, size_t) { return -1; }
int hid_get_manufacturer_string(hid_device*, wchar_t*, size_t) { return -1; }
int hid_get_product_string(hid_device*, wchar_t*, size_t) { return -1; }
int hid_get_serial_number_string(hid_device*, wchar_t*, size_t) { return -1; }
int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }
struct hid_device_info* hid_get_device_info(hid_device*) { return nullptr; }

const struct hid_api_version* hid_version(void) {
    // A static object, so the returned pointer stays valid for the whole program.
    static const hid_api_version version{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

const char* hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"
