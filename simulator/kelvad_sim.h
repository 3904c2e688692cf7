/* Control interface of the simulated plate readers.
 *
 * The simulator implements the hidapi functions on top of a model of the
 * readers' firmware. Tests steer it through these functions: C++ tests call
 * them directly (link kelvad_sim), Python tests through ctypes on the shared
 * library that is preloaded under the deliverables.
 *
 * Readers are addressed by the name given when they were attached (their
 * application serial number). A NULL name means every attached reader for
 * setters and the first attached reader for queries. Functions returning int
 * answer 0 (or a count) on success and -1 when no reader matched or an
 * argument was out of range.
 */
#ifndef KELVAD_SIM_H
#define KELVAD_SIM_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data field types as the readers declare them. */
#define KELVAD_SIM_FIELD_RAW 0
#define KELVAD_SIM_FIELD_U32 1
#define KELVAD_SIM_FIELD_TEXT 2
#define KELVAD_SIM_FIELD_BOOL 3
#define KELVAD_SIM_FIELD_FLOAT 4

/* Data field access bits. */
#define KELVAD_SIM_READABLE 1
#define KELVAD_SIM_WRITABLE 2

/* Directions in the traffic log. */
#define KELVAD_SIM_TO_DEVICE 0
#define KELVAD_SIM_FROM_DEVICE 1

/* Ways of delivering a report over reads (kelvad_sim_set_split). */
#define KELVAD_SIM_SPLIT_NONE 0
#define KELVAD_SIM_SPLIT_HALVES 1      /* 32 bytes on one read, 32 on the next */
#define KELVAD_SIM_SPLIT_SECOND_READ 2 /* the first read that could deliver it returns 0 */

typedef struct kelvad_sim_traffic_t {
    int direction;    /* KELVAD_SIM_TO_DEVICE or KELVAD_SIM_FROM_DEVICE */
    int device;       /* index of the reader in attach order since the last reset */
    uint64_t time_us; /* microseconds since the last reset */
    uint8_t data[64]; /* the report */
} kelvad_sim_traffic_t;

/* One optics module of an absorbance reader (kelvad_sim_set_modules), in the
 * units of its 0x0371 page. Texts longer than their field are cut. */
typedef struct kelvad_sim_module_t {
    uint8_t slot_index;
    const char* ref_number;      /* at most 11 characters are sent; NULL sends none */
    const char* serial_number;   /* at most 12 */
    const char* production_date; /* at most 11 */
    uint8_t mask_supported_positions;
    uint16_t wavelength; /* nm */
    uint16_t fwhm;       /* 0.1 nm */
    uint8_t ampacity;    /* 10 mA */
    uint32_t num_setup_attempts;
    uint8_t calibrated_slot_index;
    uint8_t module_state;
} kelvad_sim_module_t;

/* ---- readers on the bus ---- */
void kelvad_sim_reset(void);
int kelvad_sim_attach(const char* model, const char* name, int bootloader);
int kelvad_sim_attach_after(const char* model, const char* name, int bootloader, int delay_ms);
int kelvad_sim_detach(const char* name);
int kelvad_sim_is_attached(const char* name);
int kelvad_sim_wait_attached(const char* name, int bootloader, int timeout_ms);
int kelvad_sim_set_boot_serial(const char* name, const char* boot_serial);
int kelvad_sim_set_reboot_delay(const char* name, int delay_ms);
/* On: the reader restarts without acknowledging a reboot request (0x0100): it
 * leaves the bus about 20 ms after the request arrived, answering nothing, and
 * comes back in the other mode after its reboot delay. Off (default): the
 * reboot is acknowledged and the reader leaves once the host has read that. */
int kelvad_sim_set_reboot_unacknowledged(const char* name, int on);
int kelvad_sim_set_boot_time(const char* name, int boot_ms);
int kelvad_sim_reboot_count(const char* name);
/* How many HID interfaces (enumeration entries) the reader lists; 1 by default. */
int kelvad_sim_set_hid_entries(const char* name, int entries);
/* The application serial exactly as enumeration reports it, for serials that are
 * not plain text; NULL reports none. */
int kelvad_sim_set_raw_serial(const char* name, const wchar_t* serial);

/* ---- firmware values ---- */
int kelvad_sim_set_field(const char* name, uint16_t id, const char* field_name, int type,
                         const void* value, size_t length, int access);
int kelvad_sim_set_field_u32(const char* name, uint16_t id, const char* field_name, uint32_t value, int access);
int kelvad_sim_set_field_bool(const char* name, uint16_t id, const char* field_name, int value, int access);
int kelvad_sim_set_field_float(const char* name, uint16_t id, const char* field_name, float value, int access);
int kelvad_sim_set_field_text(const char* name, uint16_t id, const char* field_name, const char* value, int access);
int kelvad_sim_remove_field(const char* name, uint16_t id);
int kelvad_sim_get_field(const char* name, uint16_t id, void* buffer, size_t capacity);
int kelvad_sim_set_status(const char* name, int initialized, int occupied, int error_code, int measuring,
                          int boot_completed);
int kelvad_sim_set_uptime(const char* name, long long uptime);
int kelvad_sim_set_environment(const char* name, int temperature_centi, int humidity_milli, int accel_x,
                               int accel_y, int accel_z);
int kelvad_sim_set_versions(const char* name, uint32_t sys, uint32_t stm, uint32_t stm_dev, uint32_t esp,
                            uint32_t esp_dev, uint32_t stm_boot);
int kelvad_sim_set_progress(const char* name, uint32_t remaining_ms, int percent);
int kelvad_sim_set_esp_status(const char* name, int connection_state, int last_connection_error, int cloud,
                              uint32_t last_cloud_error, int self_test, uint32_t self_test_errors, int wifi_mode,
                              int rssi);
/* The 0x0330 slots in order, 0 to 30 values in -32768..32767 (0 and negative
 * ones carry no wavelength); the slots after them read 0. */
int kelvad_sim_set_wavelengths(const char* name, const int* values, size_t count);
/* The modules a read (0x0371) or set-up (0x0370) answers, one page each, 1 to
 * 255 of them. A set-up adds one attempt to every module and configures those
 * in state 0. */
int kelvad_sim_set_modules(const char* name, const kelvad_sim_module_t* modules, size_t count);
int kelvad_sim_set_api_version(const char* name, int version);
int kelvad_sim_set_capabilities(const char* name, int bootloader, const uint16_t* ids, size_t count);
int kelvad_sim_last_heartbeat(const char* name);
/* Luminescence (Kesta, 0x0340): the values a measurement gives for the 96
 * wells (unselected wells give 0). A fault set below applies to the next
 * `transmissions` measurement replies, to all of them when negative; a page
 * of -1 switches it off. A gap leaves the page out; a swap sends the page
 * after the one that follows it (0 to 6). A reply integration of -1 echoes
 * the requested one, any other value is sent in its place. */
int kelvad_sim_set_kesta_plate(const char* name, const float values[96]);
int kelvad_sim_set_kesta_page_gap(const char* name, int page, int transmissions);
int kelvad_sim_set_kesta_pages_swapped(const char* name, int page, int transmissions);
int kelvad_sim_set_kesta_reply_integration(const char* name, long long integration_us);
/* Integration time in µs of the last 0x0340 request, -1 none yet or no such
 * reader; how many requests asked for the last measurement again. */
long long kelvad_sim_kesta_received_integration(const char* name);
int kelvad_sim_kesta_repeats(const char* name);
/* 1 once the reader took a lock request (0x0130), 0 before, -1 no such reader. */
int kelvad_sim_is_locked(const char* name);

/* ---- per report id behaviour ---- */
int kelvad_sim_set_ack(const char* name, uint16_t report_id, int code, const char* text);
int kelvad_sim_set_no_ack(const char* name, uint16_t report_id, int on);
int kelvad_sim_set_no_answer(const char* name, uint16_t report_id, int on);
int kelvad_sim_set_delay(const char* name, uint16_t report_id, int ack_delay_ms, int answer_delay_ms);
int kelvad_sim_set_pages_reversed(const char* name, uint16_t report_id, int on);
int kelvad_sim_set_split(const char* name, uint16_t report_id, int mode);
int kelvad_sim_clear_behaviour(const char* name, uint16_t report_id);

/* ---- faults and injection ---- */
int kelvad_sim_fail_io(const char* name, int fail_reads, int fail_writes);
int kelvad_sim_fail_open(const char* name, int attempts);
int kelvad_sim_inject(const char* name, const uint8_t report[64]);

/* ---- observation ---- */
/* The traffic log keeps the last KELVAD_SIM_TRAFFIC_CAPACITY reports. The
 * count is of every report logged since the last reset or clear; an entry is
 * read by that running index and answers -1 once it has been overwritten. */
#define KELVAD_SIM_TRAFFIC_CAPACITY 65536
size_t kelvad_sim_traffic_count(void);
int kelvad_sim_traffic_entry(size_t index, kelvad_sim_traffic_t* out);
void kelvad_sim_clear_traffic(void);
int kelvad_sim_received_count(uint16_t report_id);
int kelvad_sim_wait_received(uint16_t report_id, int count, int timeout_ms);
int kelvad_sim_open_handles(void);
int kelvad_sim_close_calls(void);
int kelvad_sim_open_enumerations(void);
int kelvad_sim_violations(void);
const char* kelvad_sim_last_violation(void);

#ifdef __cplusplus
}
#endif

#include "simulator/kelvad_sim_absorbance.h"
#include "simulator/kelvad_sim_flash.h"
#include "simulator/kelvad_sim_files.h"

#endif /* KELVAD_SIM_H */
