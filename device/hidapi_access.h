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

// One hidapi entry: its ids, its serial as UTF-8 and the path it opens by.
// The path names the attachment: a reader that leaves the bus and comes back
// is listed under a new one.
struct HidEntry {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;
    std::string path;
};

// Every hidapi entry of the pairs, pairs in order, entries in hidapi's order.
std::vector<HidEntry> listHid(const std::vector<VidPid>& pairs);
// The same as (vid, pid, serial) tuples.
std::vector<HidCandidate> enumerateHid(const std::vector<VidPid>& pairs);
unsigned countHid(const std::vector<VidPid>& pairs);
// The candidates' (vid, pid) pairs, each once, in the candidates' order.
std::vector<VidPid> distinctPairs(const std::vector<HidCandidate>& candidates);

}  // namespace kelvad::device::library::detail::device
