/**
 * @file kelvad_device_library.h
 * @brief The C interface of the kelvad device library: every function,
 *        structure and enumeration an application needs to use Tarvo (96-well
 *        absorbance), Pelto (single-channel absorbance) and Kesta (96-well
 *        luminescence) plate readers over USB HID.
 *
 * The header is C99; everything has C linkage and uses only C types.
 *
 * @par Handles
 * kelvad_open_device() gives out an `unsigned int` handle for an open reader.
 * Handles start at 1 and are never reused; 0 is never a valid handle. Every
 * open attempt that gets as far as connecting to the reader uses up a handle
 * number, successful or not. A handle stays valid until kelvad_free_device(),
 * also after the reader's connection dropped.
 *
 * @par Ownership
 * Every structure except ::kelvad_device_t is made by its `kelvad_create_`
 * function and given back with the matching `kelvad_free_` function. In
 * between, the library owns the structure and every array and text it points
 * to; the caller reads (and, where a field says so, writes) through the
 * pointers but never frees them. A pointer read out of a structure is valid
 * until the structure is filled again or freed, whichever comes first.
 * Structures passed to a function must come from the create function of their
 * type and not be freed yet; functions that write library-owned arrays or
 * texts check this and answer ::INVALID_ARGUMENT otherwise. Structures not
 * freed are released at process exit (see Process exit).
 *
 * @par One call at a time
 * The interface does not serialise calls on its table of open handles, its
 * device lists and its registry of structures: it guards them only against
 * the close at process exit. Make one interface call at a time:
 * call from one thread, or serialise the calls yourself. Do not read, write or
 * free a structure while a call that uses it is running.
 *
 * @par Checks and error codes of calls on a handle
 * Calls that take a handle and answer a ::kelvad_error_code check, in this
 * order, and answer the first failing check at once without talking to the
 * reader:
 *  1. the handle is open (given out and not freed): else ::INVALID_ARGUMENT,
 *     whatever the other arguments;
 *  2. the reader offers the operation: else ::UNSUPPORTED_OPERATION;
 *  3. the output (or input) structure is not NULL and, where checked, was
 *     made by its create function: else ::INVALID_ARGUMENT;
 *  4. the reader's connection is open: else ::DEVICE_CLOSED.
 * kelvad_get_device_information() and kelvad_get_device_status() check their
 * output right after the handle. Then the call sends its request(s) and waits;
 * the reader's outcome is mapped as follows:
 *  - the reader does not offer the request, or refuses it as unsupported:
 *    ::UNSUPPORTED_OPERATION;
 *  - the reader acknowledges it with an error code, the request was aborted
 *    (for example by a reboot), or its reply did not fit:
 *    ::DEVICE_OPERATION_FAILED;
 *  - no answer after all resends, or the reader did not come back after a
 *    reboot: ::DEVICE_COMMUNICATION_FAILURE;
 *  - any exception inside the library, allocation failures included:
 *    ::UNKNOWN_ERROR.
 *
 * @par Dropped connections
 * When the reader is unplugged, a request is given up after its resends, or
 * the reader does not come back after a reboot, the library drops the
 * reader's connection. The handle stays in use, but
 * kelvad_device_open() answers false and the calls on it answer
 * ::DEVICE_CLOSED until the handle is freed and the reader opened again;
 * nothing reopens it automatically. While the library reconnects to a reader
 * after a reboot (during opening or a firmware update) the same holds.
 *
 * @par Blocking and time bounds
 * Calls that talk to a reader block the calling thread until the reader's
 * answer is in; the library's own threads do the work. Each request is sent
 * at most 6 times (the first send and 5 resends). Each send waits at most
 * 5 s for the reader's acknowledgement and then, for each part of the reply,
 * at most the reply's data timeout: 5 s unless a function says otherwise.
 * A request whose sends are used up fails with
 * ::DEVICE_COMMUNICATION_FAILURE and the connection is dropped (see above).
 * So a call that sends one request with the default timeouts returns in
 * milliseconds from a healthy reader, after about 30 s (6 x 5 s) from a
 * silent one and after at most 60 s (6 x (5 s + 5 s)) for a one-part reply,
 * plus the time requests sent before it to the same reader still need (the
 * library sends a heartbeat request to every open reader once a second).
 * Calls that answer a failed check return at once. The bounds of opening and of the
 * firmware update are given with those functions.
 *
 * @par Process exit
 * The library closes at process exit, in an exit handler registered by the
 * first call that sets up its state (so it runs before the exit handlers
 * registered earlier, and after those registered later). It closes every
 * reader, also one that another thread is still opening: while the reader's
 * connection runs, the heartbeat is switched off and 50 ms pass; then the
 * connection is closed and the library's threads for the reader are stopped
 * and joined. It then releases the listed readers and every structure still
 * registered; only while a call of another thread still holds a reader do
 * the structures stay allocated instead, until the process has ended.
 *
 * A call that another thread is still making on a reader when the close
 * begins (an opening, a read, a capability query, a measurement, a firmware
 * update) gets no answer, not even one the reader gave while it was being
 * closed: it stays blocked until the process has ended, and never writes into
 * a released structure. Calls made after the close talk to no reader and use
 * no structure: those that answer a ::kelvad_error_code answer ::DEVICE_CLOSED
 * (for kelvad_open_device() with handle 0; a create function does not write
 * `*out`), kelvad_device_open() and the capability queries answer false,
 * kelvad_available_devices() writes a NULL array and a count of 0, and the
 * free functions do nothing. Pointers kept past the close are invalid. As
 * always, nothing is printed unless logging is enabled.
 */
#ifndef KELVAD_DEVICE_LIBRARY_H
#define KELVAD_DEVICE_LIBRARY_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Marks the functions the library exports. */
#if defined(_WIN32)
#define KELVAD_API __declspec(dllexport)
#else
#define KELVAD_API __attribute__((visibility("default")))
#endif

/**
 * The result of every function that reports an outcome (32-bit). The
 * `_PREFIX` members, ::FILE_WRITE_ERROR and ::INTERNAL are never returned.
 */
typedef enum kelvad_error_code {
    NO_ERROR = 0,                     /**< Success. */
    UNKNOWN_ERROR = 1,                /**< An exception inside the library (in a create function or
                                           kelvad_open_device(): any but an allocation failure; in a
                                           waiting call: any); a reader that was connected but did not
                                           end up open; a NULL package path for a firmware update. */
    DEVICE_CLOSED = 2,                /**< The reader's connection is not open (dropped, or not yet
                                           back after a reboot); opening failed because the reader's
                                           start-up exchange failed or it disconnected meanwhile; the
                                           library closed at process exit. */
    INVALID_ARGUMENT = 3,             /**< A NULL argument, a handle that is not open (never given out,
                                           or freed), a structure the library did not make, or a
                                           configuration value out of range. */
    NO_MEMORY = 4,                    /**< Allocation failure in a create function or in
                                           kelvad_open_device(). */
    UNSUPPORTED_OPERATION = 5,        /**< The reader does not offer the operation, or refused the
                                           request as unsupported. */
    DEVICE_COMMUNICATION_FAILURE = 6, /**< The reader did not answer after all resends, did not come
                                           back after a reboot, or could not be found and opened within
                                           20 s when opening. */
    DEVICE_OPERATION_FAILED = 7,      /**< The reader answered the request with an error, the request
                                           was aborted, or the result did not fit. */
    DEVICE_OPEN_PREFIX = 0x100,       /**< Base of the open errors; never returned. */
    DEVICE_NOT_FOUND = 0x101,         /**< No attached reader has the descriptor's type and serial
                                           number (fresh enumeration, byte-for-byte comparison). */
    DEVICE_TOO_NEW = 0x103,           /**< The reader speaks a newer protocol version than this library
                                           (above 3). */
    DEVICE_ALREADY_OPEN = 0x104,      /**< The reader (same vendor id, product id and serial number) is
                                           open already under another handle. */
    FIRMWARE_UPDATE_ERROR_PREFIX = 0x200,     /**< Base of the update errors; never returned. */
    FIRMWARE_UPDATE_FILE_NOT_FOUND = 0x201,   /**< The update package (or a file it names) does not
                                                   exist or is empty. */
    FIRMWARE_UPDATE_FILE_NOT_VALID = 0x202,   /**< The package is invalid: bad manifest, the reader's
                                                   reference number not supported, a file check failed,
                                                   or a required STM or ESP image is missing. */
    FIRMWARE_UPDATE_FAILED = 0x203,           /**< Flashing, a reboot, a boot wait or the version read
                                                   failed during the update. */
    FIRMWARE_UPDATE_TOO_MANY_DEVICES = 0x204, /**< After a reboot more than one attached reader could
                                                   be the updated one. */
    FILE_ERROR_PREFIX = 0x400,        /**< Never returned. */
    FILE_WRITE_ERROR = 0x401,         /**< Declared only; never returned. */
    MEASUREMENT_ERROR_PREFIX = 0x800, /**< Never returned (0x800, while its members are 0x8001 to
                                           0x8003). */
    MEASUREMENT_SLOT_NOT_EMPTY = 0x8001,    /**< Initialisation: the plate slot is occupied or its state
                                                 unknown. */
    NOT_INITIALIZED = 0x8002,               /**< Measurement at wavelengths that were not initialised. */
    MEASUREMENT_PARTS_NOT_ALIGNED = 0x8003, /**< Initialisation: the slot state cannot be determined
                                                 (the reader's parts are not aligned). */
    INTERNAL = 0x10000                /**< Declared only; never returned. */
} kelvad_error_code;

/**
 * Reader model (32-bit). Tarvo and Pelto share one USB product id (0x7a51);
 * a reader listed under it has type ::PeltoOrTarvo until opening settles its
 * model by reading one of its data fields.
 */
typedef enum kelvad_device_type {
    Other = 0,       /**< Not a supported model. */
    Tarvo = 1,       /**< 96-well absorbance reader. */
    Pelto = 2,       /**< Single-channel absorbance reader. */
    Kesta = 3,       /**< 96-well luminescence reader. */
    PeltoOrTarvo = 4 /**< Listed under the shared product id; stays so when opening cannot settle it. */
} kelvad_device_type;

/** Overall state of an open reader, filled by kelvad_get_device_status(). */
typedef enum kelvad_device_state {
    KELVAD_DEVICE_STATE_UNKNOWN = 0,   /**< Not read (also the value of a fresh cell). */
    KELVAD_DEVICE_STATE_OK = 1,        /**< The status read succeeded and the reader reports no error. */
    KELVAD_DEVICE_STATE_BROKEN_FW = 2, /**< The reader still runs its bootloader although it was opened
                                            for its application firmware (its firmware did not start). */
    KELVAD_DEVICE_STATE_ERROR = 3      /**< The status read failed or the reader reports an error. */
} kelvad_device_state;

/** State of the plate slot, filled by kelvad_get_device_slot_status(). */
typedef enum kelvad_device_slot_state {
    KELVAD_SLOT_STATE_UNKNOWN = 0,     /**< Not read, or the read failed. */
    KELVAD_SLOT_STATE_EMPTY = 1,       /**< No plate in the slot. */
    KELVAD_SLOT_STATE_OCCUPIED = 2,    /**< A plate is in the slot. */
    KELVAD_SLOT_STATE_UNDETERMINED = 3 /**< The reader cannot tell (its parts are not aligned). */
} kelvad_device_slot_state;

/** Readout orientation of a Kesta, from its z acceleration; filled by kelvad_get_device_readout_orientation(). */
typedef enum kelvad_device_readout_orientation {
    KELVAD_READOUT_ORIENTATION_UNKNOWN = 0, /**< Not read, read failed, or the z acceleration is
                                                 between -4 and 4. */
    KELVAD_READOUT_ORIENTATION_TOP = 1,     /**< z acceleration above 4. */
    KELVAD_READOUT_ORIENTATION_BOTTOM = 2   /**< z acceleration below -4. */
} kelvad_device_readout_orientation;

/** State of one Tarvo optics module (kelvad_tarvo_module_data_t::module_state). */
typedef enum kelvad_tarvo_module_state {
    KELVAD_MODULE_STATE_NOT_CONFIGURED = 0,       /**< Not configured. */
    KELVAD_MODULE_STATE_MODULE_CONFIGURED = 1,    /**< Configured. */
    KELVAD_MODULE_STATE_FAILED_LOW_INTENSITY = 2, /**< Set-up failed: light intensity too low. */
    KELVAD_MODULE_STATE_FAILED_EEPROM_ERROR = 3   /**< Set-up failed: EEPROM error. */
} kelvad_tarvo_module_state;

/** Integration time per well of a Kesta measurement. */
typedef enum kelvad_kesta_integration_mode {
    KELVAD_INTEGRATION_MODE_RAPID = 0,           /**< 0.1 s. */
    KELVAD_INTEGRATION_MODE_SENSITIVE = 1,       /**< 2 s (also used for any value not listed here). */
    KELVAD_INTEGRATION_MODE_ULTRA_SENSITIVE = 2, /**< 20 s. */
    KELVAD_INTEGRATION_MODE_CUSTOM = 3           /**< kelvad_kesta_measurement_config_t::
                                                      custom_integration_time_ms, 50 to 4 294 967 ms. */
} kelvad_kesta_integration_mode;

/**
 * One attached reader, as listed by kelvad_available_devices() and as passed
 * to kelvad_open_device(). In a listed array the texts belong to the library
 * (see kelvad_available_devices()); a descriptor the caller builds may live
 * anywhere and is read only during kelvad_open_device().
 */
typedef struct kelvad_device_t {
    kelvad_device_type type; /**< Model by USB product id; ::PeltoOrTarvo for product 0x7a51. */
    const char* sn;          /**< USB serial number (NUL-terminated). */
    uint16_t vid;            /**< USB vendor id (0x16d0). */
    uint16_t pid;            /**< USB product id (0x7a51, 0x7a52 or 0x7a53). */
} kelvad_device_t;

/**
 * The identity of an open reader, filled by kelvad_get_device_information().
 * Made by kelvad_create_device_information(): three empty texts (never NULL)
 * and type 0. The texts belong to the library; a fill replaces them, so text
 * pointers read before a fill must not be used after it.
 */
typedef struct kelvad_device_info_t {
    const char* sn;          /**< Serial number from the reader's identification text: the word after
                                  "SN: " (searched in the first 256 characters), or the whole text when
                                  it holds none. May differ from the USB serial number. */
    const char* ref_no;      /**< Reference number: the reader's reference number field, else the rest
                                  of the line after "REF:" in its identification text. */
    const char* version;     /**< Firmware version: the system version number in decimal, or the
                                  bootloader's version text on a reader without version report. */
    kelvad_device_type type; /**< Model of the open reader as settled by opening. */
} kelvad_device_info_t;

/**
 * The wavelengths a reader offers, filled by
 * kelvad_tarvo_get_available_wavelengths(). Fresh: NULL and 0.
 */
typedef struct kelvad_tarvo_wavelengths_t {
    const uint16_t* wavelengths; /**< `count` wavelengths in nm; library-owned. */
    int32_t count;               /**< Number of entries. */
} kelvad_tarvo_wavelengths_t;

/** One Tarvo absorbance measurement at one wavelength. Fresh: all 0 / false; the caller writes the fields. */
typedef struct kelvad_tarvo_single_measurement_config_t {
    uint16_t sample_wavelength;    /**< Measuring wavelength in nm. */
    uint16_t reference_wavelength; /**< Reference wavelength in nm; 0 for none. */
    bool rapid_mode;               /**< Rapid measurement. */
} kelvad_tarvo_single_measurement_config_t;

/**
 * One Tarvo absorbance measurement at several wavelengths. The array belongs
 * to the library; its length is fixed by
 * kelvad_create_tarvo_multiple_measurement_config(); the caller writes its
 * entries and `rapid_mode`. Entries of 0 are skipped.
 */
typedef struct kelvad_tarvo_multiple_measurement_config_t {
    uint16_t* sample_wavelengths; /**< `count` wavelengths in nm (NULL when `count` is 0). */
    int32_t count;                /**< Number of entries. A caller may lower it to use only the first
                                       entries; a larger value reads no more than the array holds. */
    bool rapid_mode;              /**< Rapid measurement. */
} kelvad_tarvo_multiple_measurement_config_t;

/** Result of kelvad_tarvo_single_measure(). Fresh: all 0. */
typedef struct kelvad_tarvo_single_measurement_result_t {
    float values[96]; /**< One value per well, wells 0 to 95 in the reader's order. */
} kelvad_tarvo_single_measurement_result_t;

/** Result of kelvad_tarvo_multiple_measure(). Fresh: NULL and 0. */
typedef struct kelvad_tarvo_multiple_measurement_result_t {
    const float (*results)[96]; /**< `count` rows of 96 well values, one row per measured (non-zero)
                                     wavelength in configuration order; library-owned. */
    int32_t count;              /**< Number of rows. */
} kelvad_tarvo_multiple_measurement_result_t;

/** One Kesta luminescence measurement. Fresh: every byte 0 (mode RAPID, no well, time 0). */
typedef struct kelvad_kesta_measurement_config_t {
    kelvad_kesta_integration_mode mode; /**< Integration mode. */
    bool selected_wells[96];            /**< true measures the well (wells 0 to 95). */
    uint32_t custom_integration_time_ms; /**< Integration time per well in ms, used with
                                              ::KELVAD_INTEGRATION_MODE_CUSTOM (50 to 4 294 967). */
} kelvad_kesta_measurement_config_t;

/** Result of kelvad_kesta_measure(). Fresh: all 0. */
typedef struct kelvad_kesta_measurement_result_t {
    float values[96]; /**< One value per well, wells 0 to 95 in the reader's order. */
} kelvad_kesta_measurement_result_t;

/**
 * One Tarvo optics module. The record and its texts belong to the
 * ::kelvad_tarvo_modules_t they came in and stay valid until that structure
 * is filled again or freed.
 */
typedef struct kelvad_tarvo_module_data_t {
    uint8_t slot_index;                     /**< Slot the module sits in. */
    const char* ref_number;                 /**< Module reference number. */
    const char* serial_number;              /**< Module serial number. */
    const char* production_date;            /**< Production date text. */
    uint8_t mask_supported_positions;       /**< Bit mask of the positions the module supports. */
    uint16_t wavelength;                    /**< The module's wavelength in nm. */
    uint16_t full_width_half_maximum_100pm; /**< Full width at half maximum, in units of 100 pm. */
    uint8_t ampacity_10mA;                  /**< Current rating, in units of 10 mA. */
    uint32_t num_setup_attempts;            /**< Number of set-up attempts. */
    uint8_t calibrated_slot_index;          /**< Slot the module was calibrated in. */
    kelvad_tarvo_module_state module_state; /**< State of the module. */
} kelvad_tarvo_module_data_t;

/** The optics modules of a Tarvo, filled by kelvad_tarvo_get_modules(). Fresh: NULL and 0. */
typedef struct kelvad_tarvo_modules_t {
    const kelvad_tarvo_module_data_t* modules; /**< `count` records in reply order; library-owned. */
    int32_t count;                             /**< Number of records. */
} kelvad_tarvo_modules_t;

/* ---- Attached devices, opening and closing, logging, version ---- */

/**
 * Counts the attached supported readers (HID devices with vendor id 0x16d0
 * and product id 0x7a51, 0x7a52 or 0x7a53). Does not talk to the readers and
 * does not set up the library's state.
 * @return The number, 0 when the enumeration fails.
 */
KELVAD_API int kelvad_available_devices_count(void);

/**
 * Lists the attached supported readers: re-enumerates and writes the start of
 * a library-owned array and its number of entries (in product id order
 * 0x7a51, 0x7a52, 0x7a53). The array and its `sn` texts stay valid until the
 * next call of this function, kelvad_free_available_devices() or process
 * exit; an earlier array becomes invalid with this call. With a count of 0
 * the pointer must not be used. Does not talk to the readers.
 * @param devices Receives the array. Nothing is written when either pointer
 *                is NULL or the enumeration fails.
 * @param count   Receives the number of entries.
 */
KELVAD_API void kelvad_available_devices(kelvad_device_t** devices, int* count);

/** Releases the array of kelvad_available_devices(); its pointers become invalid. */
KELVAD_API void kelvad_free_available_devices(void);

/**
 * Opens a reader. The reader is the first attached one whose type and serial
 * number equal the descriptor's (serial compared byte for byte; vendor and
 * product id are not compared). The descriptor is read during the call only.
 * Log lines about a failed opening appear only with logging enabled.
 *
 * Blocks until the reader is open or opening failed: up to 20 s to find and
 * open the HID device, then the start-up exchange (capability list, whose
 * reply may take 7 s per send; protocol version; for product 0x7a51 the data
 * field that tells a Tarvo from a Pelto), each request bounded as in the file
 * description. A silent reader fails after about 30 s of resends. A reader
 * found in its bootloader is first rebooted into its application (once per
 * opening), which adds the reboot request, a pause of 1 s, up to 20 s of
 * searching for the restarted reader and a second start-up exchange.
 *
 * @param device Type and serial number of the reader to open.
 * @param handle Receives the new handle; 0 on every failure (nothing is
 *               written when `handle` is NULL).
 * @return ::NO_ERROR; ::INVALID_ARGUMENT (`device`, its `sn` or `handle`
 *         NULL); ::DEVICE_NOT_FOUND; ::DEVICE_ALREADY_OPEN (the reader is
 *         open under another handle); ::DEVICE_COMMUNICATION_FAILURE (not
 *         found or opened within 20 s, or another failure while connecting);
 *         ::DEVICE_TOO_NEW; ::DEVICE_CLOSED (the start-up exchange or the
 *         reboot into the application failed, the reader disconnected, or
 *         the library closed at process exit);
 *         ::UNKNOWN_ERROR (connected but not open, or an unexpected
 *         exception); ::NO_MEMORY.
 */
KELVAD_API kelvad_error_code kelvad_open_device(const kelvad_device_t* device, unsigned int* handle);

/**
 * Closes the reader and forgets the handle; an unknown handle (0, never
 * given out, or freed) is ignored. When the connection still runs, the
 * heartbeat is switched off and the call waits 50 ms before the connection
 * is closed and the library's threads for the reader are stopped and joined.
 * Structures filled from this reader stay valid.
 */
KELVAD_API void kelvad_free_device(unsigned int handle);

/**
 * Whether the handle is open and its connection still runs. Does not talk
 * to the reader; false for an unknown handle, after the connection dropped,
 * and while the library reconnects after a reboot.
 */
KELVAD_API bool kelvad_device_open(unsigned int handle);

/**
 * Lets the library's log lines through to standard output ("date time
 * category: message"), or drops them again. They are dropped by default.
 */
KELVAD_API void kelvad_enable_logging(bool enable);

/**
 * Writes the library version (2024, 9, 0) when all three pointers are
 * non-NULL; otherwise writes nothing. Does not set up the library's state.
 */
KELVAD_API void kelvad_library_version(unsigned int* major, unsigned int* minor, unsigned int* patch);

/* ---- Library-owned structures: create, then free with the matching function ----
 *
 * Every create function writes a new structure with the initial values given
 * at its type to *out and returns NO_ERROR; on failure *out is not written:
 * INVALID_ARGUMENT (out is NULL), NO_MEMORY, UNKNOWN_ERROR, or DEVICE_CLOSED
 * once the library closed at process exit. Every free
 * function releases the structure with every array and text it points to;
 * NULL, pointers the library never made, pointers already freed and
 * pointers of another type are ignored. None of them blocks. */

/** Makes a ::kelvad_device_info_t (three empty texts, type 0). */
KELVAD_API kelvad_error_code kelvad_create_device_information(kelvad_device_info_t** out);
/** Frees a structure of kelvad_create_device_information() and its texts. */
KELVAD_API void kelvad_free_device_information(kelvad_device_info_t* info);
/** Makes one ::kelvad_device_state cell, set to ::KELVAD_DEVICE_STATE_UNKNOWN. */
KELVAD_API kelvad_error_code kelvad_create_device_status(kelvad_device_state** out);
/** Frees a cell of kelvad_create_device_status(). */
KELVAD_API void kelvad_free_device_status(kelvad_device_state* state);
/** Makes one ::kelvad_device_slot_state cell, set to ::KELVAD_SLOT_STATE_UNKNOWN. */
KELVAD_API kelvad_error_code kelvad_create_device_slot_status(kelvad_device_slot_state** out);
/** Frees a cell of kelvad_create_device_slot_status(). */
KELVAD_API void kelvad_free_device_slot_status(kelvad_device_slot_state* state);
/** Makes one ::kelvad_device_readout_orientation cell, set to ::KELVAD_READOUT_ORIENTATION_UNKNOWN. */
KELVAD_API kelvad_error_code kelvad_create_device_readout_orientation(kelvad_device_readout_orientation** out);
/** Frees a cell of kelvad_create_device_readout_orientation(). */
KELVAD_API void kelvad_free_device_readout_orientation(kelvad_device_readout_orientation* orientation);
/** Makes an empty ::kelvad_tarvo_wavelengths_t (NULL, 0). */
KELVAD_API kelvad_error_code kelvad_create_tarvo_wavelengths(kelvad_tarvo_wavelengths_t** out);
/** Frees a structure of kelvad_create_tarvo_wavelengths() and its array. */
KELVAD_API void kelvad_free_tarvo_wavelengths(kelvad_tarvo_wavelengths_t* wavelengths);
/** Makes a ::kelvad_tarvo_single_measurement_config_t with all fields 0 / false. */
KELVAD_API kelvad_error_code kelvad_create_tarvo_single_measurement_config(kelvad_tarvo_single_measurement_config_t** out);
/** Frees a structure of kelvad_create_tarvo_single_measurement_config(). */
KELVAD_API void kelvad_free_tarvo_single_measurement_config(kelvad_tarvo_single_measurement_config_t* config);
/**
 * Makes a ::kelvad_tarvo_multiple_measurement_config_t holding `count`
 * wavelengths, all 0, and `rapid_mode` false; the caller writes the entries.
 * With `count` 0 the array is NULL.
 * @return As every create function; also ::INVALID_ARGUMENT when `count`
 *         exceeds INT32_MAX.
 */
KELVAD_API kelvad_error_code kelvad_create_tarvo_multiple_measurement_config(
    kelvad_tarvo_multiple_measurement_config_t** out, unsigned int count);
/** Frees a structure of kelvad_create_tarvo_multiple_measurement_config() and its array. */
KELVAD_API void kelvad_free_tarvo_multiple_measurement_config(kelvad_tarvo_multiple_measurement_config_t* config);
/** Makes a ::kelvad_tarvo_single_measurement_result_t with all values 0. */
KELVAD_API kelvad_error_code kelvad_create_tarvo_single_measurement_result(kelvad_tarvo_single_measurement_result_t** out);
/** Frees a structure of kelvad_create_tarvo_single_measurement_result(). */
KELVAD_API void kelvad_free_tarvo_single_measurement_result(kelvad_tarvo_single_measurement_result_t* result);
/** Makes an empty ::kelvad_tarvo_multiple_measurement_result_t (NULL, 0). */
KELVAD_API kelvad_error_code kelvad_create_tarvo_multiple_measurement_result(
    kelvad_tarvo_multiple_measurement_result_t** out);
/** Frees a structure of kelvad_create_tarvo_multiple_measurement_result() and its rows. */
KELVAD_API void kelvad_free_tarvo_multiple_measurement_result(kelvad_tarvo_multiple_measurement_result_t* result);
/** Makes a ::kelvad_kesta_measurement_config_t with every byte 0 (mode RAPID, no well selected). */
KELVAD_API kelvad_error_code kelvad_create_kesta_measurement_config(kelvad_kesta_measurement_config_t** out);
/** Frees a structure of kelvad_create_kesta_measurement_config(). */
KELVAD_API void kelvad_free_kesta_measurement_config(kelvad_kesta_measurement_config_t* config);
/** Makes a ::kelvad_kesta_measurement_result_t with all values 0. */
KELVAD_API kelvad_error_code kelvad_create_kesta_measurement_result(kelvad_kesta_measurement_result_t** out);
/** Frees a structure of kelvad_create_kesta_measurement_result(). */
KELVAD_API void kelvad_free_kesta_measurement_result(kelvad_kesta_measurement_result_t* result);
/** Makes an empty ::kelvad_tarvo_modules_t (NULL, 0). */
KELVAD_API kelvad_error_code kelvad_create_tarvo_modules(kelvad_tarvo_modules_t** out);
/** Frees a structure of kelvad_create_tarvo_modules() with every module record and text. */
KELVAD_API void kelvad_free_tarvo_modules(kelvad_tarvo_modules_t* modules);

/* ---- What an open reader offers ----
 *
 * Each answers false for a handle that is not open. Apart from
 * kelvad_device_parts_aligned_supported() they do not talk to the reader and
 * do not check that its connection still runs: they look at the reports the
 * reader listed when it was opened, and return at once. */

/** Slot status: the reader offers the status report. */
KELVAD_API bool kelvad_device_slot_status_supported(unsigned int handle);
/** Uptime: the reader offers the status report. */
KELVAD_API bool kelvad_device_uptime_supported(unsigned int handle);
/** Temperature: the reader offers the environment report. */
KELVAD_API bool kelvad_device_temperature_supported(unsigned int handle);
/**
 * Humidity: the reader is a Kesta and offers the environment report. (On
 * other models kelvad_get_device_humidity() still reads the value when the
 * environment report is offered.)
 */
KELVAD_API bool kelvad_device_humidity_supported(unsigned int handle);
/** Readout orientation: the reader is a Kesta and offers the environment report. */
KELVAD_API bool kelvad_device_readout_orientation_supported(unsigned int handle);
/**
 * Parts alignment: false for every model but Tarvo. On an open Tarvo it
 * reads the alignment data field and answers whether the read succeeded, so
 * it blocks like a one-request value read; on a Tarvo whose connection
 * dropped it answers true without asking (kelvad_get_device_parts_aligned()
 * then answers ::DEVICE_CLOSED).
 */
KELVAD_API bool kelvad_device_parts_aligned_supported(unsigned int handle);
/**
 * Firmware update: the reader runs its bootloader and offers flashing, or
 * runs its application and offers the reboot into its bootloader.
 */
KELVAD_API bool kelvad_device_update_supported(unsigned int handle);
/**
 * Tarvo absorbance initialisation and measurement: the reader is a Tarvo
 * offering its 96-well measurement report (false on a Pelto).
 */
KELVAD_API bool kelvad_tarvo_measurement_supported(unsigned int handle);
/** Available wavelengths: the reader offers the wavelength list report. */
KELVAD_API bool kelvad_tarvo_available_wavelengths_supported(unsigned int handle);
/** Module set-up and list: the reader offers the optics module report (Tarvo only). */
KELVAD_API bool kelvad_tarvo_modules_supported(unsigned int handle);
/** Kesta luminescence measurement: the reader offers the luminescence measurement report. */
KELVAD_API bool kelvad_kesta_measurement_supported(unsigned int handle);

/* ---- Reading the reader ----
 *
 * Each call checks as described in the file description, sends one request
 * (unless stated otherwise) and waits for its answer within the bounds given
 * there. On a failed check nothing is written (kelvad_get_device_status()
 * excepted). */

/**
 * Reads the reader's identity into `info`: its reference number, serial
 * number and firmware version (up to four requests) and the model.
 * Answers ::NO_ERROR once all three parts ended, whatever their outcome: a
 * part that failed leaves its text as it was (empty on a fresh structure).
 * Text pointers read from `info` before the call must not be used after it.
 * @param info Made by kelvad_create_device_information().
 * @return ::NO_ERROR; ::INVALID_ARGUMENT (`info` NULL or not made by
 *         kelvad_create_device_information(), checked before the handle's
 *         connection; an unknown handle comes first); ::DEVICE_CLOSED;
 *         ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_information(unsigned int handle, kelvad_device_info_t* info);
/**
 * Reads the reader's overall state. Checks `state` first, then sets it to
 * ::KELVAD_DEVICE_STATE_UNKNOWN, then checks the connection. A reader that
 * still runs its bootloader gives ::KELVAD_DEVICE_STATE_BROKEN_FW without a
 * request; otherwise the status read gives ::KELVAD_DEVICE_STATE_OK, or
 * ::KELVAD_DEVICE_STATE_ERROR when it fails or the reader reports an error.
 * A failed read is reported only through the state.
 * @param state A cell of kelvad_create_device_status() (or any valid variable).
 * @return ::NO_ERROR (also when the status read failed); ::INVALID_ARGUMENT
 *         (`state` NULL); ::DEVICE_CLOSED; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_status(unsigned int handle, kelvad_device_state* state);
/**
 * Reads whether a plate is in the slot: empty, occupied or undetermined; on
 * a failed read `*state` becomes ::KELVAD_SLOT_STATE_UNKNOWN.
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (no status report);
 *         ::INVALID_ARGUMENT (`state` NULL); ::DEVICE_CLOSED; a mapped
 *         reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_slot_status(unsigned int handle, kelvad_device_slot_state* state);
/**
 * Reads which way up a Kesta reads, from the reader's z acceleration. Once
 * the request has ended `*orientation` is ::KELVAD_READOUT_ORIENTATION_UNKNOWN
 * unless the read succeeded with a z acceleration above 4 (TOP) or below -4
 * (BOTTOM).
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (not a Kesta, or no
 *         environment report); ::INVALID_ARGUMENT (`orientation` NULL);
 *         ::DEVICE_CLOSED; a mapped reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_readout_orientation(unsigned int handle,
                                                                   kelvad_device_readout_orientation* orientation);
/**
 * Reads the reader's uptime counter (32-bit, as the reader counts it) from
 * its status report; on failure `*uptime` is left as it was.
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (no status report);
 *         ::INVALID_ARGUMENT (`uptime` NULL); ::DEVICE_CLOSED; a mapped
 *         reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_uptime(unsigned int handle, unsigned int* uptime);
/**
 * Reads the reader's temperature (its value in hundredths, divided by 100);
 * on failure `*temperature` is left as it was.
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (no environment report);
 *         ::INVALID_ARGUMENT (`temperature` NULL); ::DEVICE_CLOSED; a mapped
 *         reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_temperature(unsigned int handle, float* temperature);
/**
 * Reads the reader's humidity (its value in thousandths, divided by 1000);
 * on failure `*humidity` is left as it was. Only the environment report is
 * checked, not the model (see kelvad_device_humidity_supported()).
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (no environment report);
 *         ::INVALID_ARGUMENT (`humidity` NULL); ::DEVICE_CLOSED; a mapped
 *         reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_humidity(unsigned int handle, float* humidity);
/**
 * Reads whether a Tarvo's parts are aligned (its alignment data field). The
 * support test runs first and itself reads the field on an open Tarvo, so
 * this call sends two requests. `*aligned` is left as it was on failure and
 * when the field holds no boolean (the code is then still ::NO_ERROR).
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (not a Tarvo, or the support
 *         read failed); ::INVALID_ARGUMENT (`aligned` NULL); ::DEVICE_CLOSED;
 *         a mapped reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_get_device_parts_aligned(unsigned int handle, bool* aligned);

/* ---- Measurements and module set-up ----
 *
 * Each call checks as described in the file description (and as listed for
 * it), then drives the reader and waits. A configuration is read and a
 * result written while the call runs. The usual order is: read the available
 * wavelengths, initialise (calibrate), then measure any number of times at
 * initialised wavelengths. Tarvo absorbance results arrive in pages; the
 * library waits up to 110 s for each page of a calibration or measurement
 * reply, per send. */

/**
 * Reads the wavelengths the reader offers into `wavelengths` (replacing its
 * array; earlier pointers become invalid) and remembers them for
 * kelvad_tarvo_initialize_single_measurement(). One request.
 * @param wavelengths Made by kelvad_create_tarvo_wavelengths().
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION; ::INVALID_ARGUMENT
 *         (`wavelengths` NULL or not made by its create function);
 *         ::DEVICE_CLOSED; a mapped reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_get_available_wavelengths(unsigned int handle,
                                                                    kelvad_tarvo_wavelengths_t* wavelengths);
/**
 * Initialises (calibrates) a Tarvo for one sample wavelength and an optional
 * reference wavelength. After the checks it reads the slot status and
 * proceeds only with an empty slot; then it forgets every wavelength
 * initialised before, calibrates, and reads the status; when the reader
 * reports itself initialised without error, both wavelengths count as
 * initialised.
 * Blocks for three status reads and the calibration: the slot read, the
 * calibration with the status read that completes it, and the status read
 * that confirms it.
 * @param config Sample and reference wavelength; both must be among those
 *               last read by kelvad_tarvo_get_available_wavelengths()
 *               (reference 0 means none).
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (not a Tarvo);
 *         ::INVALID_ARGUMENT (`config` NULL, a wavelength not available, or
 *         no wavelengths read yet); ::DEVICE_CLOSED; the slot read's failure
 *         code; ::MEASUREMENT_SLOT_NOT_EMPTY (slot occupied or unknown);
 *         ::MEASUREMENT_PARTS_NOT_ALIGNED (slot undetermined);
 *         ::DEVICE_OPERATION_FAILED (not initialised, or error, after
 *         calibrating); a mapped reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_initialize_single_measurement(
    unsigned int handle, const kelvad_tarvo_single_measurement_config_t* config);
/**
 * Initialises (calibrates) a Tarvo for every non-zero wavelength of
 * `config`, one after another in array order, each confirmed by a status
 * read, after the same slot check as
 * kelvad_tarvo_initialize_single_measurement(). Adds to the wavelengths
 * initialised before. Stops at the first failure; wavelengths confirmed
 * until then stay initialised. A configuration without non-zero entries
 * answers ::NO_ERROR without calibrating. The wavelengths are not checked
 * against the available ones.
 * Blocks for the slot read (a status read) and, per wavelength, one
 * calibration and two status reads, as for
 * kelvad_tarvo_initialize_single_measurement(): five status reads for two
 * wavelengths.
 * @param config Made by kelvad_create_tarvo_multiple_measurement_config();
 *               its first `count` entries are read, never more than the
 *               length it was made with.
 * @return As kelvad_tarvo_initialize_single_measurement(), with
 *         ::INVALID_ARGUMENT only for a `config` that is NULL or was not
 *         made by its create function.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_initialize_multiple_measurement(
    unsigned int handle, const kelvad_tarvo_multiple_measurement_config_t* config);
/**
 * Measures a plate on a Tarvo at one wavelength (with the optional
 * reference) and writes the 96 values to `result`; on failure `result` is
 * left as it was. One measurement request; each of its pages may take up to
 * 110 s per send.
 * @param config Wavelengths that were initialised before.
 * @param result A structure of kelvad_create_tarvo_single_measurement_result().
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (not a Tarvo);
 *         ::INVALID_ARGUMENT (`config` or `result` NULL); ::NOT_INITIALIZED
 *         (checked before the connection, so also on a closed reader);
 *         ::DEVICE_CLOSED; a mapped reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_single_measure(unsigned int handle,
                                                         const kelvad_tarvo_single_measurement_config_t* config,
                                                         kelvad_tarvo_single_measurement_result_t* result);
/**
 * Measures a plate on a Tarvo once per non-zero wavelength of `config`, in
 * array order, without reference wavelength, and appends one row of 96
 * values per wavelength to `result`. `result` is emptied first (after the
 * initialisation check); a failure stops the sequence and keeps the rows
 * measured so far. Earlier pointers into `result` become invalid. Blocks for
 * one measurement per wavelength.
 * @param config Made by kelvad_create_tarvo_multiple_measurement_config()
 *               (its first `count` entries, never more than the length it
 *               was made with); every non-zero entry must be initialised.
 * @param result Made by kelvad_create_tarvo_multiple_measurement_result().
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (not a Tarvo);
 *         ::INVALID_ARGUMENT (`config` or `result` NULL, or either not
 *         made by its create function); ::NOT_INITIALIZED (a wavelength not
 *         initialised, or no entry to read); ::DEVICE_CLOSED; a mapped reader
 *         outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_multiple_measure(unsigned int handle,
                                                           const kelvad_tarvo_multiple_measurement_config_t* config,
                                                           kelvad_tarvo_multiple_measurement_result_t* result);
/**
 * Reads a Tarvo's optics modules into `modules`, replacing every record it
 * held (earlier record and text pointers become invalid). One request whose
 * reply pages are awaited 5 s each, per send.
 * @param modules Made by kelvad_create_tarvo_modules().
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION; ::INVALID_ARGUMENT (`modules`
 *         NULL or not made by its create function); ::DEVICE_CLOSED; the
 *         value 0x8004, which is no member of ::kelvad_error_code, when the
 *         reader answers with its error code 4; another mapped reader
 *         outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_get_modules(unsigned int handle, kelvad_tarvo_modules_t* modules);
/**
 * Sets up a Tarvo's optics modules; the module list the reader sends back is
 * not kept (read it with kelvad_tarvo_get_modules()). One request, whose
 * reply may take up to 80 s per send.
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION; ::DEVICE_CLOSED; a mapped
 *         reader outcome; ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_tarvo_setup_modules(unsigned int handle);
/**
 * Measures the selected wells of a plate on a Kesta with the configured
 * integration time and writes the 96 values to `result`. One measurement
 * request: its first result page is awaited up to 480 s per second of
 * integration time (48 s RAPID, 960 s SENSITIVE, 9600 s ULTRA_SENSITIVE),
 * every further page 5 s, per send.
 * @param config The mode, the wells and, with CUSTOM, the time.
 * @param result A structure of kelvad_create_kesta_measurement_result().
 * @return ::NO_ERROR; ::UNSUPPORTED_OPERATION (not a Kesta);
 *         ::INVALID_ARGUMENT (`config` or `result` NULL, or CUSTOM with
 *         less than 50 ms or more than 4 294 967 ms, the longest time the
 *         reader takes); ::DEVICE_CLOSED; a mapped reader outcome;
 *         ::UNKNOWN_ERROR.
 */
KELVAD_API kelvad_error_code kelvad_kesta_measure(unsigned int handle, const kelvad_kesta_measurement_config_t* config,
                                                  kelvad_kesta_measurement_result_t* result);

/* ---- Firmware update from an update package ---- */

/**
 * Updates the reader's firmware from an update package (a zip archive with a
 * manifest.json and the STM and ESP images). The package is checked against
 * the reader's reference number and firmware revisions; the reader is
 * rebooted into its bootloader, flashed and rebooted several times.
 *
 * Blocks for the whole update, typically minutes; there is no overall
 * bound. Each single request is bounded as in the file description; each
 * reboot adds up to about 21 s of pausing and searching for the restarted
 * reader plus its start-up exchange, and each wait for the reader to finish
 * booting up to about 29 s. ::NO_ERROR is returned 200 ms after the update
 * succeeded.
 *
 * @param package_path Path of the update package.
 * @return ::NO_ERROR; ::INVALID_ARGUMENT (unknown handle);
 *         ::UNKNOWN_ERROR (`package_path` NULL, or an exception);
 *         ::UNSUPPORTED_OPERATION (the reader cannot be updated; checked
 *         before the package is read); ::DEVICE_CLOSED;
 *         ::FIRMWARE_UPDATE_FILE_NOT_FOUND; ::FIRMWARE_UPDATE_FILE_NOT_VALID;
 *         ::FIRMWARE_UPDATE_FAILED; ::FIRMWARE_UPDATE_TOO_MANY_DEVICES.
 */
KELVAD_API kelvad_error_code kelvad_update_device(unsigned int handle, const char* package_path);
/**
 * As kelvad_update_device(), but first erases the whole flash of the
 * reader's ESP module and writes the package's ESP files even when they
 * have the version the reader already runs.
 */
KELVAD_API kelvad_error_code kelvad_factory_reset_and_update_device(unsigned int handle, const char* package_path);

#ifdef __cplusplus
}
#endif

#endif /* KELVAD_DEVICE_LIBRARY_H */
