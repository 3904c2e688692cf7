#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

struct hid_device_info;

namespace kelvad::device::library::detail::device {

// hidapi is not thread-safe for enumeration, open and close: every such call in
// the process goes through this one lock, and hidapi is initialised once before
// its first use.
std::unique_lock<std::mutex> lockHidApi();

// A hidapi serial number as UTF-8; a missing or unconvertible one is empty.
std::string serialToUtf8(const wchar_t* serial);

using VidPid = std::pair<uint16_t, uint16_t>;
using HidCandidate = std::tuple<uint16_t, uint16_t, std::string>;

// One tuple (vid, pid, serial) per hidapi entry, pairs in order, entries in hidapi's order.
std::vector<HidCandidate> enumerateHid(const std::vector<VidPid>& pairs);
unsigned countHid(const std::vector<VidPid>& pairs);

}  // namespace kelvad::device::library::detail::device
