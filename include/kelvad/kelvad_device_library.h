/* The C interface of the kelvad device library: every function, structure and
 * enumeration an application needs. C99; everything has C linkage. */
#ifndef KELVAD_DEVICE_LIBRARY_H
#define KELVAD_DEVICE_LIBRARY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KELVAD_API __declspec(dllexport)
#else
#define KELVAD_API __attribute__((visibility("default")))
#endif

typedef enum kelvad_error_code {
    NO_ERROR = 0,
    UNKNOWN_ERROR = 1,
    DEVICE_CLOSED = 2,
    INVALID_ARGUMENT = 3,
    NO_MEMORY = 4,
    UNSUPPORTED_OPERATION = 5,
    DEVICE_COMMUNICATION_FAILURE = 6,
    DEVICE_OPERATION_FAILED = 7,
    DEVICE_OPEN_PREFIX = 0x100,
    DEVICE_NOT_FOUND = 0x101,
    DEVICE_TOO_NEW = 0x103,
    DEVICE_ALREADY_OPEN = 0x104,
    FIRMWARE_UPDATE_ERROR_PREFIX = 0x200,
    FIRMWARE_UPDATE_FILE_NOT_FOUND = 0x201,
    FIRMWARE_UPDATE_FILE_NOT_VALID = 0x202,
    FIRMWARE_UPDATE_FAILED = 0x203,
    FIRMWARE_UPDATE_TOO_MANY_DEVICES = 0x204,
    FILE_ERROR_PREFIX = 0x400,
    FILE_WRITE_ERROR = 0x401,
    MEASUREMENT_ERROR_PREFIX = 0x800,
    MEASUREMENT_SLOT_NOT_EMPTY = 0x8001,
    NOT_INITIALIZED = 0x8002,
    MEASUREMENT_PARTS_NOT_ALIGNED = 0x8003,
    INTERNAL = 0x10000
} kelvad_error_code;

typedef enum kelvad_device_type {
    Other = 0,
    Tarvo = 1,
    Pelto = 2,
    Kesta = 3,
    PeltoOrTarvo = 4
} kelvad_device_type;

typedef enum kelvad_device_state {
    KELVAD_DEVICE_STATE_UNKNOWN = 0,
    KELVAD_DEVICE_STATE_OK = 1,
    KELVAD_DEVICE_STATE_BROKEN_FW = 2,
    KELVAD_DEVICE_STATE_ERROR = 3
} kelvad_device_state;

typedef enum kelvad_device_slot_state {
    KELVAD_SLOT_STATE_UNKNOWN = 0,
    KELVAD_SLOT_STATE_EMPTY = 1,
    KELVAD_SLOT_STATE_OCCUPIED = 2,
    KELVAD_SLOT_STATE_UNDETERMINED = 3
} kelvad_device_slot_state;

typedef enum kelvad_device_readout_orientation {
    KELVAD_READOUT_ORIENTATION_UNKNOWN = 0,
    KELVAD_READOUT_ORIENTATION_TOP = 1,
    KELVAD_READOUT_ORIENTATION_BOTTOM = 2
} kelvad_device_readout_orientation;

typedef enum kelvad_tarvo_module_state {
    KELVAD_MODULE_STATE_NOT_CONFIGURED = 0,
    KELVAD_MODULE_STATE_MODULE_CONFIGURED = 1,
    KELVAD_MODULE_STATE_FAILED_LOW_INTENSITY = 2,
    KELVAD_MODULE_STATE_FAILED_EEPROM_ERROR = 3
} kelvad_tarvo_module_state;

typedef enum kelvad_kesta_integration_mode {
    KELVAD_INTEGRATION_MODE_RAPID = 0,
    KELVAD_INTEGRATION_MODE_SENSITIVE = 1,
    KELVAD_INTEGRATION_MODE_ULTRA_SENSITIVE = 2,
    KELVAD_INTEGRATION_MODE_CUSTOM = 3
} kelvad_kesta_integration_mode;

/* One attached device, as listed and as passed to kelvad_open_device. */
typedef struct kelvad_device_t {
    kelvad_device_type type;
    const char* sn;
    uint16_t vid;
    uint16_t pid;
} kelvad_device_t;

/* The identity of an open device. The texts belong to the library. */
typedef struct kelvad_device_info_t {
    const char* sn;
    const char* ref_no;
    const char* version;
    kelvad_device_type type;
} kelvad_device_info_t;

typedef struct kelvad_tarvo_wavelengths_t {
    const uint16_t* wavelengths;
    int32_t count;
} kelvad_tarvo_wavelengths_t;

typedef struct kelvad_tarvo_single_measurement_config_t {
    uint16_t sample_wavelength;
    uint16_t reference_wavelength;
    bool rapid_mode;
} kelvad_tarvo_single_measurement_config_t;

/* The array belongs to the library; the caller writes its entries. */
typedef struct kelvad_tarvo_multiple_measurement_config_t {
    uint16_t* sample_wavelengths;
    int32_t count;
    bool rapid_mode;
} kelvad_tarvo_multiple_measurement_config_t;

typedef struct kelvad_tarvo_single_measurement_result_t {
    float values[96];
} kelvad_tarvo_single_measurement_result_t;

typedef struct kelvad_tarvo_multiple_measurement_result_t {
    const float (*results)[96];
    int32_t count;
} kelvad_tarvo_multiple_measurement_result_t;

typedef struct kelvad_kesta_measurement_config_t {
    kelvad_kesta_integration_mode mode;
    bool selected_wells[96];
    uint32_t custom_integration_time_ms;
} kelvad_kesta_measurement_config_t;

typedef struct kelvad_kesta_measurement_result_t {
    float values[96];
} kelvad_kesta_measurement_result_t;

typedef struct kelvad_tarvo_module_data_t {
    uint8_t slot_index;
    const char* ref_number;
    const char* serial_number;
    const char* production_date;
    uint8_t mask_supported_positions;
    uint16_t wavelength;
    uint16_t full_width_half_maximum_100pm;
    uint8_t ampacity_10mA;
    uint32_t num_setup_attempts;
    uint8_t calibrated_slot_index;
    kelvad_tarvo_module_state module_state;
} kelvad_tarvo_module_data_t;

typedef struct kelvad_tarvo_modules_t {
    const kelvad_tarvo_module_data_t* modules;
    int32_t count;
} kelvad_tarvo_modules_t;

/* ---- Attached devices, opening and closing, logging, version ----
 * Handles start at 1 and are never reused; 0 is never a valid handle. */

/* Number of attached supported devices. */
KELVAD_API int kelvad_available_devices_count(void);
/* Lists the attached supported devices. The array and its texts belong to the
 * library and stay valid until the next call of this function or of
 * kelvad_free_available_devices. Nothing is written when a pointer is NULL. */
KELVAD_API void kelvad_available_devices(kelvad_device_t** devices, int* count);
KELVAD_API void kelvad_free_available_devices(void);
/* Opens the device with the descriptor's type and serial number; on success
 * writes its handle, else 0. */
KELVAD_API kelvad_error_code kelvad_open_device(const kelvad_device_t* device, unsigned int* handle);
/* Closes the device and forgets its handle. */
KELVAD_API void kelvad_free_device(unsigned int handle);
/* Whether the handle is open and its connection still runs. */
KELVAD_API bool kelvad_device_open(unsigned int handle);
/* Lets the library's log lines through to standard output, or drops them (the default). */
KELVAD_API void kelvad_enable_logging(bool enable);
/* Writes the library version when all three pointers are non-NULL. */
KELVAD_API void kelvad_library_version(unsigned int* major, unsigned int* minor, unsigned int* patch);

/* ---- Library-owned structures: create, then free with the matching function ---- */

KELVAD_API kelvad_error_code kelvad_create_device_information(kelvad_device_info_t** out);
KELVAD_API void kelvad_free_device_information(kelvad_device_info_t* info);
KELVAD_API kelvad_error_code kelvad_create_device_status(kelvad_device_state** out);
KELVAD_API void kelvad_free_device_status(kelvad_device_state* state);
KELVAD_API kelvad_error_code kelvad_create_device_slot_status(kelvad_device_slot_state** out);
KELVAD_API void kelvad_free_device_slot_status(kelvad_device_slot_state* state);
KELVAD_API kelvad_error_code kelvad_create_device_readout_orientation(kelvad_device_readout_orientation** out);
KELVAD_API void kelvad_free_device_readout_orientation(kelvad_device_readout_orientation* orientation);
KELVAD_API kelvad_error_code kelvad_create_tarvo_wavelengths(kelvad_tarvo_wavelengths_t** out);
KELVAD_API void kelvad_free_tarvo_wavelengths(kelvad_tarvo_wavelengths_t* wavelengths);
KELVAD_API kelvad_error_code kelvad_create_tarvo_single_measurement_config(kelvad_tarvo_single_measurement_config_t** out);
KELVAD_API void kelvad_free_tarvo_single_measurement_config(kelvad_tarvo_single_measurement_config_t* config);
/* The configuration holds `count` wavelengths, all 0; the caller writes them. */
KELVAD_API kelvad_error_code kelvad_create_tarvo_multiple_measurement_config(
    kelvad_tarvo_multiple_measurement_config_t** out, unsigned int count);
KELVAD_API void kelvad_free_tarvo_multiple_measurement_config(kelvad_tarvo_multiple_measurement_config_t* config);
KELVAD_API kelvad_error_code kelvad_create_tarvo_single_measurement_result(kelvad_tarvo_single_measurement_result_t** out);
KELVAD_API void kelvad_free_tarvo_single_measurement_result(kelvad_tarvo_single_measurement_result_t* result);
KELVAD_API kelvad_error_code kelvad_create_tarvo_multiple_measurement_result(
    kelvad_tarvo_multiple_measurement_result_t** out);
KELVAD_API void kelvad_free_tarvo_multiple_measurement_result(kelvad_tarvo_multiple_measurement_result_t* result);
KELVAD_API kelvad_error_code kelvad_create_kesta_measurement_config(kelvad_kesta_measurement_config_t** out);
KELVAD_API void kelvad_free_kesta_measurement_config(kelvad_kesta_measurement_config_t* config);
KELVAD_API kelvad_error_code kelvad_create_kesta_measurement_result(kelvad_kesta_measurement_result_t** out);
KELVAD_API void kelvad_free_kesta_measurement_result(kelvad_kesta_measurement_result_t* result);
KELVAD_API kelvad_error_code kelvad_create_tarvo_modules(kelvad_tarvo_modules_t** out);
KELVAD_API void kelvad_free_tarvo_modules(kelvad_tarvo_modules_t* modules);

/* ---- What an open device offers; false for a handle that is not open ---- */

KELVAD_API bool kelvad_device_slot_status_supported(unsigned int handle);
KELVAD_API bool kelvad_device_uptime_supported(unsigned int handle);
KELVAD_API bool kelvad_device_temperature_supported(unsigned int handle);
KELVAD_API bool kelvad_device_humidity_supported(unsigned int handle);
KELVAD_API bool kelvad_device_readout_orientation_supported(unsigned int handle);
/* May ask the device, and then waits for its answer. */
KELVAD_API bool kelvad_device_parts_aligned_supported(unsigned int handle);
KELVAD_API bool kelvad_device_update_supported(unsigned int handle);
KELVAD_API bool kelvad_tarvo_measurement_supported(unsigned int handle);
KELVAD_API bool kelvad_tarvo_available_wavelengths_supported(unsigned int handle);
KELVAD_API bool kelvad_tarvo_modules_supported(unsigned int handle);
KELVAD_API bool kelvad_kesta_measurement_supported(unsigned int handle);

/* ---- Reading the device: each call waits for the device's answer ---- */

/* `info` must come from kelvad_create_device_information. */
KELVAD_API kelvad_error_code kelvad_get_device_information(unsigned int handle, kelvad_device_info_t* info);
KELVAD_API kelvad_error_code kelvad_get_device_status(unsigned int handle, kelvad_device_state* state);
KELVAD_API kelvad_error_code kelvad_get_device_slot_status(unsigned int handle, kelvad_device_slot_state* state);
KELVAD_API kelvad_error_code kelvad_get_device_readout_orientation(unsigned int handle,
                                                                   kelvad_device_readout_orientation* orientation);
KELVAD_API kelvad_error_code kelvad_get_device_uptime(unsigned int handle, unsigned int* uptime);
KELVAD_API kelvad_error_code kelvad_get_device_temperature(unsigned int handle, float* temperature);
KELVAD_API kelvad_error_code kelvad_get_device_humidity(unsigned int handle, float* humidity);
KELVAD_API kelvad_error_code kelvad_get_device_parts_aligned(unsigned int handle, bool* aligned);

/* ---- Measurements and module set-up ---- */

KELVAD_API kelvad_error_code kelvad_tarvo_get_available_wavelengths(unsigned int handle,
                                                                    kelvad_tarvo_wavelengths_t* wavelengths);
KELVAD_API kelvad_error_code kelvad_tarvo_initialize_single_measurement(
    unsigned int handle, const kelvad_tarvo_single_measurement_config_t* config);
KELVAD_API kelvad_error_code kelvad_tarvo_initialize_multiple_measurement(
    unsigned int handle, const kelvad_tarvo_multiple_measurement_config_t* config);
KELVAD_API kelvad_error_code kelvad_tarvo_single_measure(unsigned int handle,
                                                         const kelvad_tarvo_single_measurement_config_t* config,
                                                         kelvad_tarvo_single_measurement_result_t* result);
KELVAD_API kelvad_error_code kelvad_tarvo_multiple_measure(unsigned int handle,
                                                           const kelvad_tarvo_multiple_measurement_config_t* config,
                                                           kelvad_tarvo_multiple_measurement_result_t* result);
KELVAD_API kelvad_error_code kelvad_tarvo_get_modules(unsigned int handle, kelvad_tarvo_modules_t* modules);
KELVAD_API kelvad_error_code kelvad_tarvo_setup_modules(unsigned int handle);
KELVAD_API kelvad_error_code kelvad_kesta_measure(unsigned int handle, const kelvad_kesta_measurement_config_t* config,
                                                  kelvad_kesta_measurement_result_t* result);

/* ---- Firmware update from an update package (blocks for the whole update) ---- */

KELVAD_API kelvad_error_code kelvad_update_device(unsigned int handle, const char* package_path);
KELVAD_API kelvad_error_code kelvad_factory_reset_and_update_device(unsigned int handle, const char* package_path);

#ifdef __cplusplus
}
#endif

#endif /* KELVAD_DEVICE_LIBRARY_H */
