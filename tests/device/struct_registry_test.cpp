/*
 * Tests ApiStructRegistry, whose per-type stores hand out C-API structures for the device API and
 * keep each one's contents in a separate backing object. A fresh structure has defined empty
 * values. Data written into the backing only shows in the structure's pointer and count fields
 * after updatePointers. remove drops only pointers the store itself created, and only once,
 * leaving other entries intact. The module store nests a second store, moduleLists, whose string
 * backing the module records point into.
 */
#include <gtest/gtest.h>

#include "device/api_struct_registry.h"

using namespace kelvad::device::library::detail;

TEST(ApiStructRegistry, FreshStructuresHoldTheirInitialValues) {
    ApiStructRegistry registry;
    // Every store's create returns a pointer the registry keeps; the test never frees them,
    // because the registry owns them.
    kelvad_device_info_t* info = registry.deviceInfos().create();
    // The string fields must point at an empty string rather than be null, so a C caller can print
    // them without a check.
    ASSERT_NE(info->sn, nullptr);
    ASSERT_NE(info->ref_no, nullptr);
    ASSERT_NE(info->version, nullptr);
    EXPECT_STREQ(info->sn, "");
    EXPECT_STREQ(info->ref_no, "");
    EXPECT_STREQ(info->version, "");
    EXPECT_EQ(info->type, Other);

    EXPECT_EQ(*registry.deviceStates().create(), KELVAD_DEVICE_STATE_UNKNOWN);
    EXPECT_EQ(*registry.slotStates().create(), KELVAD_SLOT_STATE_UNKNOWN);
    EXPECT_EQ(*registry.readoutOrientations().create(), KELVAD_READOUT_ORIENTATION_UNKNOWN);

    auto* kesta = registry.kestaConfigs().create();
    EXPECT_EQ(kesta->mode, KELVAD_INTEGRATION_MODE_RAPID);
    // Every well starts unselected.
    for (bool selected : kesta->selected_wells) EXPECT_FALSE(selected);
    EXPECT_EQ(kesta->custom_integration_time_ms, 0u);

    auto* single = registry.singleConfigs().create();
    EXPECT_EQ(single->sample_wavelength, 0);
    EXPECT_FALSE(single->rapid_mode);
    for (float v : registry.singleResults().create()->values) EXPECT_EQ(v, 0.0f);

    // Array-carrying structures start with a null pointer and a count of 0, not with a pointer to
    // an empty buffer.
    auto* wl = registry.wavelengths().create();
    EXPECT_EQ(wl->wavelengths, nullptr);
    EXPECT_EQ(wl->count, 0);
    auto* results = registry.multipleResults().create();
    EXPECT_EQ(results->results, nullptr);
    EXPECT_EQ(results->count, 0);
    auto* modules = registry.modules().create();
    EXPECT_EQ(modules->modules, nullptr);
    EXPECT_EQ(modules->count, 0);
}

TEST(ApiStructRegistry, RemoveIgnoresUnknownNullAndRepeatedPointers) {
    ApiStructRegistry registry;
    auto& infos = registry.deviceInfos();
    kelvad_device_info_t* first = infos.create();
    kelvad_device_info_t* second = infos.create();
    // The backing is filled first, and the structure only sees it after updatePointers.
    infos.backing(second).sn = "SN-2";
    infos.updatePointers(second);

    // A structure the store never made, used to show that remove ignores it.
    kelvad_device_info_t foreign{};
    infos.remove(&foreign);
    infos.remove(nullptr);
    EXPECT_EQ(infos.size(), 2u);
    infos.remove(first);
    // A second remove of the same pointer is a no-op, so size stays at 1.
    infos.remove(first);
    EXPECT_EQ(infos.size(), 1u);
    EXPECT_FALSE(infos.contains(first));
    EXPECT_FALSE(infos.contains(&foreign));
    ASSERT_TRUE(infos.contains(second));
    // Removing its neighbour leaves the remaining entry's string pointing at live backing.
    EXPECT_STREQ(second->sn, "SN-2");
}

TEST(ApiStructRegistry, PointersFollowTheBackingAfterAFill) {
    ApiStructRegistry registry;
    auto& store = registry.wavelengths();
    auto* wl = store.create();
    store.backing(wl) = {405, 450, 490};
    store.updatePointers(wl);
    ASSERT_EQ(wl->count, 3);
    EXPECT_EQ(wl->wavelengths[2], 490);
    // Clearing the backing and refreshing resets the structure to null and 0, the same as a fresh
    // one.
    store.backing(wl).clear();
    store.updatePointers(wl);
    EXPECT_EQ(wl->wavelengths, nullptr);
    EXPECT_EQ(wl->count, 0);

    auto& resultsStore = registry.multipleResults();
    auto* results = resultsStore.create();
    resultsStore.backing(results).resize(2);
    // Each result row is indexed like a plate, and index 95 is the last of its 96 values.
    resultsStore.backing(results)[1][95] = 1.5f;
    resultsStore.updatePointers(results);
    ASSERT_EQ(results->count, 2);
    EXPECT_EQ(results->results[1][95], 1.5f);
}

TEST(ApiStructRegistry, MultipleConfigurationIsSizedAtCreation) {
    ApiStructRegistry registry;
    auto& store = registry.multipleConfigs();
    for (int n : {0, 4}) {
        auto* config = store.create();
        // The count comes from the backing's size, so n = 0 gives null and n = 4 gives four zeroed
        // slots.
        store.backing(config).assign(static_cast<size_t>(n), 0);
        store.updatePointers(config);
        EXPECT_EQ(config->count, n);
        if (n == 0) {
            EXPECT_EQ(config->sample_wavelengths, nullptr);
        } else {
            for (int i = 0; i < n; ++i) EXPECT_EQ(config->sample_wavelengths[i], 0);
        }
    }
}

TEST(ApiStructRegistry, ModuleRecordsPointIntoTheirStrings) {
    ApiStructRegistry registry;
    auto& store = registry.modules();
    auto* modules = store.create();
    TarvoModulesBacking& backing = store.backing(modules);
    // The module backing creates its own inner record list at once, so current is never null.
    ASSERT_NE(backing.current, nullptr);
    backing.current->resize(2);
    // The strings for each record live in the nested store, keyed by the same current pointer.
    auto& strings = backing.moduleLists.backing(backing.current);
    strings = {{"S1", "R1", "2024-01-01"}, {"S2", "R2", "2024-02-02"}};
    (*backing.current)[1].wavelength = 450;
    // One refresh of the outer store also points each record's string fields into the nested
    // strings.
    store.updatePointers(modules);
    ASSERT_EQ(modules->count, 2);
    EXPECT_STREQ(modules->modules[0].serial_number, "S1");
    EXPECT_STREQ(modules->modules[1].ref_number, "R2");
    EXPECT_STREQ(modules->modules[1].production_date, "2024-02-02");
    EXPECT_EQ(modules->modules[1].wavelength, 450);
    store.remove(modules);
    EXPECT_FALSE(store.contains(modules));
}
