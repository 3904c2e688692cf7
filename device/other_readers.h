#pragma once

#include <string>
#include <vector>

#include "device/hidapi_access.h"

namespace kelvad::device::library::detail::device {

// The other readers listed under a reconnect's ids as the reboot began, which
// the search after the reboot must never take for the rebooted reader.
//
// A noted reader still listed at its path, under its serial, is another reader
// all along. One that left the bus may come back: under its noted serial it is
// recognised and left out again; without one (a Tarvo's bootloader lists
// none) nothing tells it from the rebooted reader, so it stays unaccounted for
// until it shows its serial again.
class OtherReaders {
public:
    OtherReaders() = default;
    explicit OtherReaders(std::vector<HidEntry> noted) : noted_(std::move(noted)) {}

    // Takes out of `listed` every entry that is one of the noted readers, and
    // answers whether every noted reader was found among them.
    bool leaveOut(std::vector<HidEntry>& listed) const;

private:
    std::vector<HidEntry> noted_;
};

}  // namespace kelvad::device::library::detail::device
