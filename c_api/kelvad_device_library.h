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
/* Marks every interface function for export from the Windows DLL. */
#define KELVAD_API __declspec(dllexport)
#else
/* Keeps the functions exported even when the rest of the library is built with hidden visibility. */
#define KELVAD_API __attribute__((visibility("default")))
#endif

/* Grouped codes share a prefix. For example, DEVICE_NOT_FOUND 0x101 is DEVICE_OPEN_PREFIX 0x100
   plus 1, and FIRMWARE_UPDATE_FAILED 0x203 is FIRMWARE_UPDATE_ERROR_PREFIX plus 3. */
typedef enum kelvad_error_code {
    NO_ERROR = 0,
    UNKNOWN_ERROR = 1,
    /* Also what waiting calls and the create functions answer once the library closed at exit. */
    DEVICE_CLOSED = 2,
    /* Waiting calls answer this for an unknown handle, and the create functions answer it for a
       null output or an oversized count. */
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

/* Though an enumeration, a single value of it is created and freed by the library like a
   structure, and the status read writes through a pointer to it. */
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
    /* In a listed device this text belongs to the library and stays valid only until the next
       listing or kelvad_free_available_devices. */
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
    /* Null when count is 0, rather than a pointer to no entries. */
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
    /* Sized once at creation: count is the number of entries, and the pointer is null when that
       number is 0. */
    uint16_t* sample_wavelengths;
    int32_t count;
    bool rapid_mode;
} kelvad_tarvo_multiple_measurement_config_t;

typedef struct kelvad_tarvo_single_measurement_result_t {
    float values[96];
} kelvad_tarvo_single_measurement_result_t;

typedef struct kelvad_tarvo_multiple_measurement_result_t {
    /* Each row is 96 floats, so results[i][j] is value j of run i. The pointer is null when count
       is 0. */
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
    /* These texts point into library-owned strings, or at an empty text, but never at nothing. */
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
    /* Null with count 0 while the structure has no current module list. */
    const kelvad_tarvo_module_data_t* modules;
    int32_t count;
} kelvad_tarvo_modules_t;

#ifdef __cplusplus
}
#endif

#endif /* KELVAD_DEVICE_LIBRARY_H */
