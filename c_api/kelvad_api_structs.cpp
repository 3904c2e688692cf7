// Create and free pairs of the library-owned structures.
#include <cstdint>
#include <limits>
#include <new>

#include "c_api/api.h"
#include "device/api_struct_registry.h"
#include "kelvad/kelvad_device_library.h"

using kelvad::device::library::detail::Api;
using kelvad::device::library::detail::ApiStructRegistry;

namespace {

// Runs a store's create and hands the structure out; `fill` may finish it,
// and when that fails the structure is taken back so that nothing the caller
// never saw stays registered. Once the library closed at exit nothing is made.
template <typename Store, typename T, typename Fill>
kelvad_error_code createIn(Store& (ApiStructRegistry::*store)(), T** out, Fill fill) {
    // A null output returns before the registry is touched, so nothing is created or registered.
    if (out == nullptr) return INVALID_ARGUMENT;
    try {
        // Kept outside the lambda because useStructRegistry reports only whether it ran, not what
        // was made.
        T* created = nullptr;
        // Create and fill both run inside one useStructRegistry call, so no other create or free
        // interleaves with them.
        const bool made = Api::instance().useStructRegistry([&](ApiStructRegistry& registry) {
            Store& s = (registry.*store)();
            created = s.create();
            try {
                // This can throw, for example from the backing vector's resize in the
                // multiple-measurement config.
                fill(s, created);
            } catch (...) {
                // Removing before the rethrow keeps the store free of a structure the caller never
                // received. The rethrow carries the original exception to the outer catches, so
                // bad_alloc still answers NO_MEMORY.
                s.remove(created);
                throw;
            }
        });
        // The library closed at exit, so the lambda never ran and *out is left untouched.
        if (!made) return DEVICE_CLOSED;
        *out = created;
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return NO_MEMORY;
    } catch (...) {
        return UNKNOWN_ERROR;
    }
}

template <typename Store, typename T>
kelvad_error_code createIn(Store& (ApiStructRegistry::*store)(), T** out) {
    // For structures that need no filling: an empty fill, so the create is all that runs.
    return createIn(store, out, [](Store&, T*) {});
}

template <typename Store, typename T>
void freeIn(Store& (ApiStructRegistry::*store)(), T* structure) {
    try {
        // Once the library closed at exit the removal does not run, and the structure is simply
        // left behind. Exceptions are swallowed because the free functions return nothing.
        Api::instance().useStructRegistry([&](ApiStructRegistry& registry) { (registry.*store)().remove(structure); });
    } catch (...) {
    }
}

}  // namespace

extern "C" {

KELVAD_API kelvad_error_code kelvad_create_device_information(kelvad_device_info_t** out) {
    // The store accessor picks the kind of structure; T is deduced from the output pointer's type.
    return createIn(&ApiStructRegistry::deviceInfos, out);
}
KELVAD_API void kelvad_free_device_information(kelvad_device_info_t* info) {
    freeIn(&ApiStructRegistry::deviceInfos, info);
}

KELVAD_API kelvad_error_code kelvad_create_device_status(kelvad_device_state** out) {
    return createIn(&ApiStructRegistry::deviceStates, out);
}
KELVAD_API void kelvad_free_device_status(kelvad_device_state* state) {
    freeIn(&ApiStructRegistry::deviceStates, state);
}

KELVAD_API kelvad_error_code kelvad_create_device_slot_status(kelvad_device_slot_state** out) {
    return createIn(&ApiStructRegistry::slotStates, out);
}
KELVAD_API void kelvad_free_device_slot_status(kelvad_device_slot_state* state) {
    freeIn(&ApiStructRegistry::slotStates, state);
}

KELVAD_API kelvad_error_code kelvad_create_device_readout_orientation(kelvad_device_readout_orientation** out) {
    return createIn(&ApiStructRegistry::readoutOrientations, out);
}
KELVAD_API void kelvad_free_device_readout_orientation(kelvad_device_readout_orientation* orientation) {
    freeIn(&ApiStructRegistry::readoutOrientations, orientation);
}

KELVAD_API kelvad_error_code kelvad_create_tarvo_wavelengths(kelvad_tarvo_wavelengths_t** out) {
    return createIn(&ApiStructRegistry::wavelengths, out);
}
KELVAD_API void kelvad_free_tarvo_wavelengths(kelvad_tarvo_wavelengths_t* wavelengths) {
    freeIn(&ApiStructRegistry::wavelengths, wavelengths);
}

KELVAD_API kelvad_error_code kelvad_create_tarvo_single_measurement_config(kelvad_tarvo_single_measurement_config_t** out) {
    return createIn(&ApiStructRegistry::singleConfigs, out);
}
KELVAD_API void kelvad_free_tarvo_single_measurement_config(kelvad_tarvo_single_measurement_config_t* config) {
    freeIn(&ApiStructRegistry::singleConfigs, config);
}

KELVAD_API kelvad_error_code kelvad_create_tarvo_multiple_measurement_config(
    kelvad_tarvo_multiple_measurement_config_t** out, unsigned int count) {
    // The count field is a signed 32-bit number.
    if (count > static_cast<unsigned int>(std::numeric_limits<int32_t>::max())) return INVALID_ARGUMENT;
    // The check above guarantees the size fits the int32_t count field. For example, 2147483647 is
    // accepted, while 2147483648 is refused before anything is created.
    return createIn(&ApiStructRegistry::multipleConfigs, out, [count](auto& store, auto* config) {
        // Gives the backing vector count zeroed entries. With count 0 the vector stays empty and
        // sample_wavelengths becomes null.
        store.backing(config).resize(count, 0);
        // Must follow the resize, because resizing can move the vector's storage and leave the old
        // pointer dangling.
        store.updatePointers(config);
    });
}
KELVAD_API void kelvad_free_tarvo_multiple_measurement_config(kelvad_tarvo_multiple_measurement_config_t* config) {
    freeIn(&ApiStructRegistry::multipleConfigs, config);
}

KELVAD_API kelvad_error_code kelvad_create_tarvo_single_measurement_result(kelvad_tarvo_single_measurement_result_t** out) {
    return createIn(&ApiStructRegistry::singleResults, out);
}
KELVAD_API void kelvad_free_tarvo_single_measurement_result(kelvad_tarvo_single_measurement_result_t* result) {
    freeIn(&ApiStructRegistry::singleResults, result);
}

KELVAD_API kelvad_error_code kelvad_create_tarvo_multiple_measurement_result(
    kelvad_tarvo_multiple_measurement_result_t** out) {
    return createIn(&ApiStructRegistry::multipleResults, out);
}
KELVAD_API void kelvad_free_tarvo_multiple_measurement_result(kelvad_tarvo_multiple_measurement_result_t* result) {
    freeIn(&ApiStructRegistry::multipleResults, result);
}

KELVAD_API kelvad_error_code kelvad_create_kesta_measurement_config(kelvad_kesta_measurement_config_t** out) {
    return createIn(&ApiStructRegistry::kestaConfigs, out);
}
KELVAD_API void kelvad_free_kesta_measurement_config(kelvad_kesta_measurement_config_t* config) {
    freeIn(&ApiStructRegistry::kestaConfigs, config);
}

KELVAD_API kelvad_error_code kelvad_create_kesta_measurement_result(kelvad_kesta_measurement_result_t** out) {
    return createIn(&ApiStructRegistry::kestaResults, out);
}
KELVAD_API void kelvad_free_kesta_measurement_result(kelvad_kesta_measurement_result_t* result) {
    freeIn(&ApiStructRegistry::kestaResults, result);
}

KELVAD_API kelvad_error_code kelvad_create_tarvo_modules(kelvad_tarvo_modules_t** out) {
    return createIn(&ApiStructRegistry::modules, out);
}
KELVAD_API void kelvad_free_tarvo_modules(kelvad_tarvo_modules_t* modules) {
    freeIn(&ApiStructRegistry::modules, modules);
}

}  // extern "C"
