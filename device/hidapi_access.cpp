/*
 * Serialises every hidapi call behind one process-wide lock, which also runs hid_init once. It
 * lists the attached devices under given vendor and product id pairs and turns their
 * wide-character serials into UTF-8. The worker's search, its open and close, and the static
 * device counts all go through listHid and lockHidApi.
 */
#include "device/hidapi_access.h"

#include <algorithm>

#include <hidapi/hidapi.h>

namespace kelvad::device::library::detail::device {

namespace {
// Never destroyed: devices still close while the exit handlers run, after
// statics constructed later than the library singleton are gone.
std::mutex& hidApiMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}
}  // namespace

std::unique_lock<std::mutex> lockHidApi() {
    std::unique_lock lock(hidApiMutex());
    // The first caller of lockHidApi runs hid_init while holding the lock, and only that caller
    // does. The static initialiser keeps later callers from running it again.
    static const bool initialised = [] {
        hid_init();
        return true;
    }();
    (void)initialised;
    return lock;
}

std::string serialToUtf8(const wchar_t* serial) {
    if (serial == nullptr) return {};
    std::string out;
    for (const wchar_t* p = serial; *p != 0; ++p) {
        const auto cp = static_cast<uint32_t>(*p);
        // A code point above U+10FFFF or in the surrogate range empties the whole serial rather
        // than cutting it short.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // For example, U+00E9 becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::vector<HidEntry> listHid(const std::vector<VidPid>& pairs) {
    std::vector<HidEntry> result;
    for (const auto& [vid, pid] : pairs) {
        // The lock is taken anew for each pair, so other hidapi users can run between two
        // enumerations.
        auto lock = lockHidApi();
        hid_device_info* list = hid_enumerate(vid, pid);
        // push_back may throw, so the list is freed on that path too before the exception goes on.
        try {
            for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
                // A null path is stored as an empty string, and openDevice skips such entries.
                result.push_back(HidEntry{entry->vendor_id, entry->product_id, serialToUtf8(entry->serial_number),
                                          entry->path != nullptr ? entry->path : ""});
            }
        } catch (...) {
            hid_free_enumeration(list);
            throw;
        }
        hid_free_enumeration(list);
    }
    return result;
}

std::vector<HidCandidate> enumerateHid(const std::vector<VidPid>& pairs) {
    std::vector<HidCandidate> result;
    for (auto& entry : listHid(pairs)) result.emplace_back(entry.vid, entry.pid, std::move(entry.serial));
    return result;
}

unsigned countHid(const std::vector<VidPid>& pairs) { return static_cast<unsigned>(listHid(pairs).size()); }

std::vector<VidPid> distinctPairs(const std::vector<HidCandidate>& candidates) {
    std::vector<VidPid> pairs;
    for (const auto& [vid, pid, serial] : candidates) {
        // Pairs keep the order they are first seen in. For example, (A,B,"1") followed by (A,B,"")
        // gives the single pair (A,B).
        if (std::find(pairs.begin(), pairs.end(), VidPid{vid, pid}) == pairs.end()) pairs.emplace_back(vid, pid);
    }
    return pairs;
}

}  // namespace kelvad::device::library::detail::device
