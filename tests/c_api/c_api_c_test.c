/* The C interface as a C program uses it, through the simulated readers:
 * listing, opening by descriptor, handles, structures and their layout. It
 * ends with a reader still open and logging on, as programs do. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"
#include "simulator/kelvad_sim_absorbance.h"

/* Every failed check or layout row adds one, and main exits 1 when any was counted. */
static int failures = 0;

/* A failed check prints and counts but does not stop, so later checks run anyway; this is why many
   of them guard against null pointers first. */
#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

/* A row pairs the size or offset the compiler measured with the one the interface is expected to
   have. */
struct layout {
    const char* what;
    size_t actual;
    size_t expected;
};

/* Sizes and offsets of the structures on x86-64 (natural alignment, no packing). */
static void check_layout(void) {
    /* Each row holds the compiler's value beside the expected x86-64 value; all rows are checked,
       so a single run lists every mismatch. */
    const struct layout rows[] = {
        {"sizeof(kelvad_error_code)", sizeof(kelvad_error_code), 4},
        {"sizeof(kelvad_device_type)", sizeof(kelvad_device_type), 4},
        {"sizeof(kelvad_device_state)", sizeof(kelvad_device_state), 4},
        {"sizeof(kelvad_device_slot_state)", sizeof(kelvad_device_slot_state), 4},
        {"sizeof(kelvad_device_readout_orientation)", sizeof(kelvad_device_readout_orientation), 4},
        {"sizeof(kelvad_tarvo_module_state)", sizeof(kelvad_tarvo_module_state), 4},
        {"sizeof(kelvad_kesta_integration_mode)", sizeof(kelvad_kesta_integration_mode), 4},
        {"sizeof(bool)", sizeof(bool), 1},
        {"sizeof(kelvad_device_t)", sizeof(kelvad_device_t), 24},
        {"kelvad_device_t.type", offsetof(kelvad_device_t, type), 0},
        {"kelvad_device_t.sn", offsetof(kelvad_device_t, sn), 8},
        {"kelvad_device_t.vid", offsetof(kelvad_device_t, vid), 16},
        {"kelvad_device_t.pid", offsetof(kelvad_device_t, pid), 18},
        {"sizeof(kelvad_device_info_t)", sizeof(kelvad_device_info_t), 32},
        {"kelvad_device_info_t.sn", offsetof(kelvad_device_info_t, sn), 0},
        {"kelvad_device_info_t.ref_no", offsetof(kelvad_device_info_t, ref_no), 8},
        {"kelvad_device_info_t.version", offsetof(kelvad_device_info_t, version), 16},
        {"kelvad_device_info_t.type", offsetof(kelvad_device_info_t, type), 24},
        {"sizeof(kelvad_tarvo_wavelengths_t)", sizeof(kelvad_tarvo_wavelengths_t), 16},
        {"kelvad_tarvo_wavelengths_t.count", offsetof(kelvad_tarvo_wavelengths_t, count), 8},
        {"sizeof(kelvad_tarvo_single_measurement_config_t)", sizeof(kelvad_tarvo_single_measurement_config_t), 6},
        {"single_config.reference_wavelength",
         offsetof(kelvad_tarvo_single_measurement_config_t, reference_wavelength), 2},
        {"single_config.rapid_mode", offsetof(kelvad_tarvo_single_measurement_config_t, rapid_mode), 4},
        {"sizeof(kelvad_tarvo_multiple_measurement_config_t)", sizeof(kelvad_tarvo_multiple_measurement_config_t),
         16},
        {"multiple_config.count", offsetof(kelvad_tarvo_multiple_measurement_config_t, count), 8},
        {"multiple_config.rapid_mode", offsetof(kelvad_tarvo_multiple_measurement_config_t, rapid_mode), 12},
        {"sizeof(kelvad_tarvo_single_measurement_result_t)", sizeof(kelvad_tarvo_single_measurement_result_t), 384},
        {"sizeof(kelvad_tarvo_multiple_measurement_result_t)", sizeof(kelvad_tarvo_multiple_measurement_result_t),
         16},
        {"multiple_result.count", offsetof(kelvad_tarvo_multiple_measurement_result_t, count), 8},
        {"sizeof(kelvad_kesta_measurement_config_t)", sizeof(kelvad_kesta_measurement_config_t), 104},
        {"kesta_config.selected_wells", offsetof(kelvad_kesta_measurement_config_t, selected_wells), 4},
        {"kesta_config.custom_integration_time_ms",
         offsetof(kelvad_kesta_measurement_config_t, custom_integration_time_ms), 100},
        {"sizeof(kelvad_kesta_measurement_result_t)", sizeof(kelvad_kesta_measurement_result_t), 384},
        {"sizeof(kelvad_tarvo_module_data_t)", sizeof(kelvad_tarvo_module_data_t), 56},
        {"module.ref_number", offsetof(kelvad_tarvo_module_data_t, ref_number), 8},
        {"module.serial_number", offsetof(kelvad_tarvo_module_data_t, serial_number), 16},
        {"module.production_date", offsetof(kelvad_tarvo_module_data_t, production_date), 24},
        {"module.mask_supported_positions", offsetof(kelvad_tarvo_module_data_t, mask_supported_positions), 32},
        {"module.wavelength", offsetof(kelvad_tarvo_module_data_t, wavelength), 34},
        {"module.full_width_half_maximum_100pm",
         offsetof(kelvad_tarvo_module_data_t, full_width_half_maximum_100pm), 36},
        {"module.ampacity_10mA", offsetof(kelvad_tarvo_module_data_t, ampacity_10mA), 38},
        {"module.num_setup_attempts", offsetof(kelvad_tarvo_module_data_t, num_setup_attempts), 40},
        {"module.calibrated_slot_index", offsetof(kelvad_tarvo_module_data_t, calibrated_slot_index), 44},
        {"module.module_state", offsetof(kelvad_tarvo_module_data_t, module_state), 48},
        {"sizeof(kelvad_tarvo_modules_t)", sizeof(kelvad_tarvo_modules_t), 16},
        {"kelvad_tarvo_modules_t.count", offsetof(kelvad_tarvo_modules_t, count), 8},
    };
    size_t i;
    /* The row count comes from the array's size, so adding a row needs no other change. */
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        if (rows[i].actual != rows[i].expected) {
            fprintf(stderr, "layout: %s is %zu, expected %zu\n", rows[i].what, rows[i].actual, rows[i].expected);
            ++failures;
        }
    }
}

static void check_structures(void) {
    kelvad_device_info_t* info = NULL;
    kelvad_tarvo_multiple_measurement_config_t* three = NULL;
    kelvad_tarvo_multiple_measurement_config_t* none = NULL;
    kelvad_kesta_measurement_config_t* kesta = NULL;
    kelvad_tarvo_modules_t* modules = NULL;
    kelvad_device_state* state = NULL;
    int i;

    /* New device information has non-null strings, an empty serial and type Other. */
    CHECK(kelvad_create_device_information(&info) == NO_ERROR);
    CHECK(info != NULL && info->sn != NULL && info->ref_no != NULL && info->version != NULL);
    CHECK(info != NULL && strcmp(info->sn, "") == 0 && info->type == Other);

    /* Three entries, all zero, and rapid mode off. */
    CHECK(kelvad_create_tarvo_multiple_measurement_config(&three, 3) == NO_ERROR);
    CHECK(three != NULL && three->count == 3 && three->sample_wavelengths != NULL && !three->rapid_mode);
    for (i = 0; three != NULL && i < 3; ++i) CHECK(three->sample_wavelengths[i] == 0);
    /* Index 2 is the last of the three allocated entries. */
    if (three != NULL) three->sample_wavelengths[2] = 450; /* the caller writes the entries */
    CHECK(kelvad_create_tarvo_multiple_measurement_config(&none, 0) == NO_ERROR);
    /* A count of 0 yields a null array, not an empty allocation. */
    CHECK(none != NULL && none->count == 0 && none->sample_wavelengths == NULL);
    kelvad_free_tarvo_multiple_measurement_config(none);

    CHECK(kelvad_create_kesta_measurement_config(&kesta) == NO_ERROR);
    CHECK(kesta != NULL && kesta->mode == KELVAD_INTEGRATION_MODE_RAPID && !kesta->selected_wells[95]);
    CHECK(kelvad_create_tarvo_modules(&modules) == NO_ERROR);
    CHECK(modules != NULL && modules->modules == NULL && modules->count == 0);
    CHECK(kelvad_create_device_status(&state) == NO_ERROR);
    CHECK(state != NULL && *state == KELVAD_DEVICE_STATE_UNKNOWN);

    /* A null output is refused. */
    CHECK(kelvad_create_device_information(NULL) == INVALID_ARGUMENT);
    CHECK(kelvad_create_tarvo_multiple_measurement_config(NULL, 2) == INVALID_ARGUMENT);
    CHECK(kelvad_create_device_status(NULL) == INVALID_ARGUMENT);
    /* More wavelengths than the signed count field can hold. */
    none = NULL;
    /* 0x80000000 is one more than the largest 32-bit signed value, 2147483647; the output must
       stay null on refusal. */
    CHECK(kelvad_create_tarvo_multiple_measurement_config(&none, 0x80000000u) == INVALID_ARGUMENT);
    CHECK(none == NULL);

    /* Freeing with the wrong function, twice, or NULL changes nothing. */
    kelvad_free_device_status((kelvad_device_state*)(void*)info);
    kelvad_free_tarvo_modules(NULL);
    kelvad_free_tarvo_multiple_measurement_config(three);
    kelvad_free_tarvo_multiple_measurement_config(three);
    kelvad_free_kesta_measurement_config(kesta);
    kelvad_free_tarvo_modules(modules);
    kelvad_free_device_status(state);
    kelvad_free_device_status(state);
    /* The correct free comes after the wrong-function call above, so info is expected to still be
       intact here. */
    kelvad_free_device_information(info);
}

/* One plate measured at 450 nm, as a C program does it: available
 * wavelengths, calibration, measurement. */
static void check_measurement(unsigned int handle) {
    kelvad_tarvo_wavelengths_t* wavelengths = NULL;
    kelvad_tarvo_single_measurement_config_t* config = NULL;
    kelvad_tarvo_single_measurement_result_t* result = NULL;
    float plate[96];
    int well;

    /* Well 0 holds -7.25 and well 95 holds 40.25; multiples of 0.25 are exact in float, so a
       bytewise comparison of the results works. */
    for (well = 0; well < 96; ++well) plate[well] = 0.5f * (float)well - 7.25f;
    /* Sets the values the simulated Tarvo reader returns for this plate; 0 means the reader was
       found. */
    CHECK(kelvad_sim_set_tarvo_plate("TV0001", plate) == 0);
    CHECK(kelvad_tarvo_measurement_supported(handle));
    CHECK(kelvad_create_tarvo_wavelengths(&wavelengths) == NO_ERROR);
    CHECK(kelvad_create_tarvo_single_measurement_config(&config) == NO_ERROR);
    CHECK(kelvad_create_tarvo_single_measurement_result(&result) == NO_ERROR);
    /* The steps below dereference all three, so the function stops if any creation failed. */
    if (wavelengths == NULL || config == NULL || result == NULL) return;

    CHECK(kelvad_tarvo_get_available_wavelengths(handle, wavelengths) == NO_ERROR);
    /* Expects the simulated Tarvo reader's table to list four wavelengths, with 450 second. */
    CHECK(wavelengths->count == 4 && wavelengths->wavelengths[1] == 450);
    config->sample_wavelength = 450;
    config->reference_wavelength = 0;
    config->rapid_mode = false;
    CHECK(kelvad_tarvo_initialize_single_measurement(handle, config) == NO_ERROR);
    CHECK(kelvad_tarvo_single_measure(handle, config, result) == NO_ERROR);
    /* Bitwise equality of the 96 floats: the measured values must be exactly the plate set above. */
    CHECK(memcmp(result->values, plate, sizeof plate) == 0);

    kelvad_free_tarvo_single_measurement_result(result);
    kelvad_free_tarvo_single_measurement_config(config);
    kelvad_free_tarvo_wavelengths(wavelengths);
}

int main(void) {
    kelvad_device_t* devices = NULL;
    kelvad_device_t descriptor;
    kelvad_device_info_t* info = NULL;
    int count = -1;
    /* Started at 99, so the checks can tell whether the library wrote each handle; the refused one
       must come back as 0. */
    unsigned int handle = 99, refused = 99, again = 99;

    check_layout();
    /* Clears readers from the environment and any earlier state so the count starts at zero. */
    kelvad_sim_reset();
    CHECK(kelvad_available_devices_count() == 0);
    CHECK(kelvad_sim_attach("tarvo", "TV0001", 0) >= 0);
    CHECK(kelvad_sim_attach("kesta", "KS0001", 0) >= 0);
    /* Gives the Kesta reader API version 4; the open below expects that to be refused as
       DEVICE_TOO_NEW. */
    CHECK(kelvad_sim_set_api_version("KS0001", 4) == 0);
    CHECK(kelvad_available_devices_count() == 2);

    /* Descriptors come in attach order, so index 0 is the Tarvo and index 1 the Kesta. */
    kelvad_available_devices(&devices, &count);
    CHECK(count == 2);
    /* The checks below index both entries, so the test stops without them. */
    if (count != 2) return 1;
    CHECK(devices[0].type == Tarvo && strcmp(devices[0].sn, "TV0001") == 0 && devices[0].pid == 0x7a52);
    CHECK(devices[1].type == Kesta && strcmp(devices[1].sn, "KS0001") == 0 && devices[1].pid == 0x7a53);

    /* The first open of the process gets handle 1; a failed one uses a number up. */
    CHECK(kelvad_open_device(&devices[0], &handle) == NO_ERROR);
    CHECK(handle == 1);
    CHECK(kelvad_open_device(&devices[1], &refused) == DEVICE_TOO_NEW);
    CHECK(refused == 0);
    /* The descriptor is copied before the list is freed; its serial is then pointed at a literal,
       so the reopen does not depend on the list's string. */
    descriptor = devices[0];
    kelvad_free_available_devices();
    descriptor.sn = "TV0001";
    /* Freeing the handle closes it, so it no longer counts as open. */
    kelvad_free_device(handle);
    CHECK(!kelvad_device_open(handle));
    CHECK(kelvad_open_device(&descriptor, &again) == NO_ERROR);
    /* Numbers are not reused: 1 went to the first open, 2 to the refused one, so the reopen gets
       3. */
    CHECK(again == 3);
    CHECK(kelvad_device_open(again));

    CHECK(kelvad_create_device_information(&info) == NO_ERROR);
    if (info != NULL) {
        CHECK(kelvad_get_device_information(again, info) == NO_ERROR);
        CHECK(strcmp(info->sn, "TV0001") == 0);
        /* Reference number and version come from the simulated Tarvo's firmware fields. */
        CHECK(strcmp(info->ref_no, "QT RVN 204") == 0);
        CHECK(strcmp(info->version, "240901") == 0);
        CHECK(info->type == Tarvo);
    }
    /* Runs with a reader open, so creating and freeing structures must work alongside open
       handles. */
    check_structures();
    check_measurement(again);

    /* Left open with logging on: closing at exit must not reach a sink that is gone. */
    kelvad_enable_logging(true);
    if (failures == 0) printf("all checks passed\n");
    /* Flushed before returning, so the result line is out before exit handlers close the open
       reader. */
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
