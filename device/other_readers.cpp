#include "device/other_readers.h"

namespace kelvad::device::library::detail::device {

namespace {

bool sameAttachment(const HidEntry& a, const HidEntry& b) {
    // A path may be given to another device once its own has left the bus.
    return a.path == b.path && a.vid == b.vid && a.pid == b.pid && a.serial == b.serial;
}

}  // namespace

bool OtherReaders::leaveOut(std::vector<HidEntry>& listed) const {
    std::vector<bool> other(listed.size(), false);
    bool everyOneFound = true;
    for (const HidEntry& reader : noted_) {
        bool found = false;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (sameAttachment(listed[i], reader)) other[i] = found = true;
        }
        // Back on the bus: only a serial of its own tells it from the rebooted
        // reader. Every entry under that serial is its, whatever its ids.
        if (!found && !reader.serial.empty()) {
            for (std::size_t i = 0; i < listed.size(); ++i) {
                if (listed[i].serial == reader.serial) other[i] = found = true;
            }
        }
        everyOneFound = everyOneFound && found;
    }
    std::vector<HidEntry> kept;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!other[i]) kept.push_back(std::move(listed[i]));
    }
    listed = std::move(kept);
    return everyOneFound;
}

}  // namespace kelvad::device::library::detail::device
