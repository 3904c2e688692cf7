/*
 * Keeps every structure the C interface hands out alive in a store for its type, together with any
 * storage the library owns that the structure's pointers refer to (its backing). A store pairs
 * each new structure with a fresh backing. initialiseBacking then sets that backing up once, and
 * updatePointers points the structure into it. remove frees the structure and its backing
 * together. The registry holds one store per structure type. The modules store nests a second
 * store of module lists inside each backing.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kelvad/kelvad_device_library.h"

namespace kelvad::device::library::detail {

// The backing of a kelvad_device_info_t, handed to that type's updateStructPointers overload.
struct DeviceInfoStrings {
    std::string sn;
    std::string refNo;
    std::string version;
};

struct TarvoModuleStrings {
    std::string serialNumber;
    std::string refNumber;
    std::string productionDate;
};

// Marks a store whose structures have no backing: HasBacking is false, so create(), remove() and
// updatePointers() skip every backing step and the map stays empty.
struct NoBacking {};

// Rewrites a structure's pointer and count fields from its backing; one overload per type.
void updateStructPointers(kelvad_device_info_t& s, DeviceInfoStrings& b);
void updateStructPointers(kelvad_tarvo_wavelengths_t& s, std::vector<uint16_t>& b);
void updateStructPointers(kelvad_tarvo_multiple_measurement_config_t& s, std::vector<uint16_t>& b);
void updateStructPointers(kelvad_tarvo_multiple_measurement_result_t& s, std::vector<std::array<float, 96>>& b);
void updateStructPointers(std::vector<kelvad_tarvo_module_data_t>& s, std::vector<TarvoModuleStrings>& b);
// Declared ahead only, because its member is a store, and the class template below must be defined
// first.
struct TarvoModulesBacking;
void updateStructPointers(kelvad_tarvo_modules_t& s, TarvoModulesBacking& b);
// By default a backing needs no setup beyond construction; for kelvad_tarvo_modules_t the
// non-template overload below is the better match and is chosen.
template <typename T, typename Backing>
void initialiseBacking(T&, Backing&) {}
void initialiseBacking(kelvad_tarvo_modules_t& s, TarvoModulesBacking& b);

// Owns every structure of one type that the interface handed out, with the
// library-owned storage its pointers point into.
template <typename T, typename Backing = NoBacking>
class ApiStructStore {
public:
    static constexpr bool HasBacking = !std::is_same_v<Backing, NoBacking>;

    // Allocates a value-initialised structure and keeps it. The returned address stays valid until
    // remove(), because a growing vector moves only the unique_ptrs, not the structures.
    T* create() {
        structures_.push_back(std::make_unique<T>());
        T* s = structures_.back().get();
        if constexpr (HasBacking) {
            // A structure that cannot get its backing is not handed out, so it
            // must not stay registered either.
            try {
                auto backing = std::make_unique<Backing>();
                // Keyed by the new structure's address; inserted guards initialiseBacking so it
                // runs only for a backing newly placed in the map.
                auto [it, inserted] = backings_.try_emplace(s, std::move(backing));
                if (inserted) initialiseBacking(*s, *it->second);
                updatePointers(s);
            } catch (...) {
                // Undone in this order so that the map never keys a structure that has already
                // been destroyed.
                backings_.erase(s);
                structures_.pop_back();
                throw;
            }
        }
        return s;
    }

    // A null pointer, or one this store does not hold, changes nothing. The search is linear in
    // the number of structures held.
    void remove(const T* s) {
        if (s == nullptr) return;
        // The const_cast only forms the map key; nothing is written through it.
        if constexpr (HasBacking) backings_.erase(const_cast<T*>(s));
        structures_.erase(std::remove_if(structures_.begin(), structures_.end(),
                                         [s](const std::unique_ptr<T>& p) { return p.get() == s; }),
                          structures_.end());
    }

    bool contains(const T* s) const {
        if (s == nullptr) return false;
        return std::any_of(structures_.begin(), structures_.end(),
                           [s](const std::unique_ptr<T>& p) { return p.get() == s; });
    }

    // Throws std::out_of_range for a structure without a backing here, for example one already
    // removed.
    Backing& backing(T* s) { return *backings_.at(s); }

    // Re-points the structure at its backing's current contents, for example after a vector in the
    // backing has grown and moved. Does nothing for an unknown structure or in a store without
    // backing.
    void updatePointers(T* s) {
        if constexpr (HasBacking) {
            auto it = backings_.find(s);
            if (it != backings_.end()) updateStructPointers(*s, *it->second);
        }
    }

    std::size_t size() const { return structures_.size(); }

private:
    std::vector<std::unique_ptr<T>> structures_;
    // Owns each backing, keyed by the address of the structure it serves.
    std::unordered_map<T*, std::unique_ptr<Backing>> backings_;
};

using ModuleList = std::vector<kelvad_tarvo_module_data_t>;

struct TarvoModulesBacking {
    // The module-data vectors of one modules structure, each paired with its own string storage.
    ApiStructStore<ModuleList, std::vector<TarvoModuleStrings>> moduleLists;
    ModuleList* current = nullptr;
};

// The process-wide owner of every structure the C interface hands out.
class ApiStructRegistry {
public:
    // Each accessor returns the registry's own store by reference, so every structure created
    // through it is owned here.
    ApiStructStore<kelvad_device_state>& deviceStates() { return deviceStates_; }
    ApiStructStore<kelvad_device_slot_state>& slotStates() { return slotStates_; }
    ApiStructStore<kelvad_device_readout_orientation>& readoutOrientations() { return readoutOrientations_; }
    ApiStructStore<kelvad_tarvo_wavelengths_t, std::vector<uint16_t>>& wavelengths() { return wavelengths_; }
    ApiStructStore<kelvad_tarvo_single_measurement_config_t>& singleConfigs() { return singleConfigs_; }
    ApiStructStore<kelvad_tarvo_multiple_measurement_config_t, std::vector<uint16_t>>& multipleConfigs() {
        return multipleConfigs_;
    }
    ApiStructStore<kelvad_tarvo_single_measurement_result_t>& singleResults() { return singleResults_; }
    ApiStructStore<kelvad_tarvo_multiple_measurement_result_t, std::vector<std::array<float, 96>>>&
    multipleResults() {
        return multipleResults_;
    }
    ApiStructStore<kelvad_tarvo_modules_t, TarvoModulesBacking>& modules() { return modules_; }
    ApiStructStore<kelvad_kesta_measurement_config_t>& kestaConfigs() { return kestaConfigs_; }
    ApiStructStore<kelvad_kesta_measurement_result_t>& kestaResults() { return kestaResults_; }
    ApiStructStore<kelvad_device_info_t, DeviceInfoStrings>& deviceInfos() { return deviceInfos_; }

private:
    ApiStructStore<kelvad_device_state> deviceStates_;
    ApiStructStore<kelvad_device_slot_state> slotStates_;
    ApiStructStore<kelvad_device_readout_orientation> readoutOrientations_;
    ApiStructStore<kelvad_tarvo_wavelengths_t, std::vector<uint16_t>> wavelengths_;
    ApiStructStore<kelvad_tarvo_single_measurement_config_t> singleConfigs_;
    ApiStructStore<kelvad_tarvo_multiple_measurement_config_t, std::vector<uint16_t>> multipleConfigs_;
    ApiStructStore<kelvad_tarvo_single_measurement_result_t> singleResults_;
    ApiStructStore<kelvad_tarvo_multiple_measurement_result_t, std::vector<std::array<float, 96>>> multipleResults_;
    ApiStructStore<kelvad_tarvo_modules_t, TarvoModulesBacking> modules_;
    ApiStructStore<kelvad_kesta_measurement_config_t> kestaConfigs_;
    ApiStructStore<kelvad_kesta_measurement_result_t> kestaResults_;
    ApiStructStore<kelvad_device_info_t, DeviceInfoStrings> deviceInfos_;
};

}  // namespace kelvad::device::library::detail
