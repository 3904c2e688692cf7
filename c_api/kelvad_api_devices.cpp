// Listing, opening and closing devices, logging and the library version.
// Nothing is thrown across the interface.
#include <new>

#include "c_api/api.h"
#include "c_api/library_version.h"
#include "kelvad/kelvad_device_library.h"

using kelvad::device::library::detail::Api;
using kelvad::device::library::detail::device::OpenMode;

extern "C" {

// Any exception becomes a count of 0, so a failed enumeration reads the same as an empty bus.
KELVAD_API int kelvad_available_devices_count(void) {
    try {
        return Api::availableDevicesCount();
    } catch (...) {
        return 0;
    }
}

KELVAD_API void kelvad_available_devices(kelvad_device_t** devices, int* count) {
    // With a null output nothing is written. On an exception both outputs keep whatever the caller
    // put there.
    if (devices == nullptr || count == nullptr) return;
    try {
        auto [array, n] = Api::instance().availableDevices();
        *devices = array;
        *count = n;
    } catch (...) {
    }
}

KELVAD_API void kelvad_free_available_devices(void) {
    try {
        Api::instance().freeAvailableDevices();
    } catch (...) {
    }
}

KELVAD_API kelvad_error_code kelvad_open_device(const kelvad_device_t* device, unsigned int* handle) {
    if (handle == nullptr) return INVALID_ARGUMENT;
    // Written before anything can fail, so that every failure leaves handle 0.
    *handle = 0;
    try {
        const uint64_t result = Api::instance().openDevice(device, OpenMode::Normal);
        *handle = static_cast<unsigned int>(result >> 32);
        return static_cast<kelvad_error_code>(result & 0xffffffffu);
    } catch (const std::bad_alloc&) {
        return NO_MEMORY;
    } catch (...) {
        return UNKNOWN_ERROR;
    }
}

// Freeing an unknown or already freed handle is passed on to Api::freeDevice, and any exception is
// swallowed.
KELVAD_API void kelvad_free_device(unsigned int handle) {
    try {
        Api::instance().freeDevice(handle);
    } catch (...) {
    }
}

KELVAD_API bool kelvad_device_open(unsigned int handle) {
    try {
        auto device = Api::instance().device(handle);
        // An empty pointer means the handle is not open or the library closed at exit, and both
        // answer false. Otherwise the answer is whatever the device itself reports.
        return device && device->isOpen();
    } catch (...) {
        return false;
    }
}

KELVAD_API void kelvad_enable_logging(bool enable) {
    try {
        Api::instance().enableLogging(enable);
    } catch (...) {
    }
}

KELVAD_API void kelvad_library_version(unsigned int* major, unsigned int* minor, unsigned int* patch) {
    // If any of the three pointers is null, none of them is written.
    if (major == nullptr || minor == nullptr || patch == nullptr) return;
    *major = kelvad::device::library::detail::LibraryVersionMajor;
    *minor = kelvad::device::library::detail::LibraryVersionMinor;
    *patch = kelvad::device::library::detail::LibraryVersionPatch;
}

}  // extern "C"
