/*
 * Gives a test one place that owns the interface structures it works with. The constructor creates
 * one of each kind except the multiple-measurement config, and the destructor hands each to its
 * free function, so a test only fills them and passes them on. Multiple configs are made on demand
 * by multipleOf, because their size is the wavelength count, and the vector keeps each one so it
 * is freed. singleOf instead rewrites the one single config, so every pointer it returns is the
 * same structure and a later call overwrites an earlier one's wavelengths.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelvad/kelvad_device_library.h"

namespace kelvad_capi_test {

// Owns the structures a test makes through the interface's create functions.
struct Structures {
    ~Structures() {
        kelvad_free_tarvo_wavelengths(wavelengths);
        kelvad_free_tarvo_single_measurement_config(single);
        kelvad_free_tarvo_single_measurement_result(singleResult);
        for (auto* config : multiple) kelvad_free_tarvo_multiple_measurement_config(config);
        kelvad_free_tarvo_multiple_measurement_result(multipleResult);
        kelvad_free_kesta_measurement_config(kesta);
        kelvad_free_kesta_measurement_result(kestaResult);
        kelvad_free_tarvo_modules(modules);
    }
    // Create failures are recorded with EXPECT_EQ, not ASSERT, so the test goes on and the
    // destructor still runs. The pointer members below are already nullptr here, since their
    // initialisers run before this body.
    Structures() {
        EXPECT_EQ(kelvad_create_tarvo_wavelengths(&wavelengths), NO_ERROR);
        EXPECT_EQ(kelvad_create_tarvo_single_measurement_config(&single), NO_ERROR);
        EXPECT_EQ(kelvad_create_tarvo_single_measurement_result(&singleResult), NO_ERROR);
        EXPECT_EQ(kelvad_create_tarvo_multiple_measurement_result(&multipleResult), NO_ERROR);
        EXPECT_EQ(kelvad_create_kesta_measurement_config(&kesta), NO_ERROR);
        EXPECT_EQ(kelvad_create_kesta_measurement_result(&kestaResult), NO_ERROR);
        EXPECT_EQ(kelvad_create_tarvo_modules(&modules), NO_ERROR);
    }
    // Each call creates a new config with a count of nm.size() and copies nm into
    // sample_wavelengths. For example, multipleOf({450, 520}) asks for a count of 2 and writes 450
    // and 520 to entries 0 and 1.
    kelvad_tarvo_multiple_measurement_config_t* multipleOf(const std::vector<uint16_t>& nm) {
        kelvad_tarvo_multiple_measurement_config_t* config = nullptr;
        EXPECT_EQ(kelvad_create_tarvo_multiple_measurement_config(&config, static_cast<unsigned int>(nm.size())),
                  NO_ERROR);
        for (size_t i = 0; i < nm.size(); ++i) config->sample_wavelengths[i] = nm[i];
        multiple.push_back(config);
        return config;
    }
    kelvad_tarvo_single_measurement_config_t* singleOf(uint16_t sampleNm, uint16_t referenceNm) {
        single->sample_wavelength = sampleNm;
        single->reference_wavelength = referenceNm;
        return single;
    }

    kelvad_tarvo_wavelengths_t* wavelengths = nullptr;
    kelvad_tarvo_single_measurement_config_t* single = nullptr;
    kelvad_tarvo_single_measurement_result_t* singleResult = nullptr;
    std::vector<kelvad_tarvo_multiple_measurement_config_t*> multiple;
    kelvad_tarvo_multiple_measurement_result_t* multipleResult = nullptr;
    kelvad_kesta_measurement_config_t* kesta = nullptr;
    kelvad_kesta_measurement_result_t* kestaResult = nullptr;
    kelvad_tarvo_modules_t* modules = nullptr;
};

}  // namespace kelvad_capi_test
