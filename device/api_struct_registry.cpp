/*
 * Points the pointer and count fields of the public C structures at the library-owned storage
 * behind them. Each overload reads a backing container and rewrites the fields, so it must run
 * again after anything that can move that storage, such as a resize. An empty container always
 * yields a null pointer and a count of 0. A modules structure refers to one current list, whose
 * text fields are repointed before the structure itself points at it.
 */
#include "device/api_struct_registry.h"

namespace kelvad::device::library::detail {

namespace {
template <typename V>
auto* startOrNull(V& v) {
    // An empty vector's data() may or may not be null; this makes it null every time.
    return v.empty() ? nullptr : v.data();
}
}  // namespace

void updateStructPointers(kelvad_device_info_t& s, DeviceInfoStrings& b) {
    s.sn = b.sn.c_str();
    s.ref_no = b.refNo.c_str();
    s.version = b.version.c_str();
}

void updateStructPointers(kelvad_tarvo_wavelengths_t& s, std::vector<uint16_t>& b) {
    s.wavelengths = startOrNull(b);
    // The cast is lossless only while the size stays at or below INT32_MAX, as the multiple-config
    // create ensures for its count.
    s.count = static_cast<int32_t>(b.size());
}

void updateStructPointers(kelvad_tarvo_multiple_measurement_config_t& s, std::vector<uint16_t>& b) {
    s.sample_wavelengths = startOrNull(b);
    s.count = static_cast<int32_t>(b.size());
}

void updateStructPointers(kelvad_tarvo_multiple_measurement_result_t& s, std::vector<std::array<float, 96>>& b) {
    // Each std::array<float, 96> backing element is read as one float[96] row of results.
    s.results = b.empty() ? nullptr : reinterpret_cast<const float(*)[96]>(b.data());
    s.count = static_cast<int32_t>(b.size());
}

void updateStructPointers(std::vector<kelvad_tarvo_module_data_t>& s, std::vector<TarvoModuleStrings>& b) {
    // Records without strings of their own (the lists are filled together, so
    // this is only a guard) point to empty texts rather than to nothing.
    static const char* const empty = "";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i < b.size()) {
            s[i].ref_number = b[i].refNumber.c_str();
            s[i].serial_number = b[i].serialNumber.c_str();
            s[i].production_date = b[i].productionDate.c_str();
        } else {
            s[i].ref_number = s[i].serial_number = s[i].production_date = empty;
        }
    }
}

void updateStructPointers(kelvad_tarvo_modules_t& s, TarvoModulesBacking& b) {
    if (b.current == nullptr) {
        s.modules = nullptr;
        s.count = 0;
        return;
    }
    // The list's text fields are set first, so the structure never refers to records with stale
    // texts.
    b.moduleLists.updatePointers(b.current);
    s.modules = startOrNull(*b.current);
    s.count = static_cast<int32_t>(b.current->size());
}

// A new modules structure gets a list of its own at once, so current is set from the start.
void initialiseBacking(kelvad_tarvo_modules_t&, TarvoModulesBacking& b) { b.current = b.moduleLists.create(); }

}  // namespace kelvad::device::library::detail
