/* Control interface of the simulated readers' firmware transfers: the STM
 * bootloader's flash-out (0x0110), blocks (0x0030) and checksum (0x0120), the
 * ESP flash-out (0x0111) with its blocks, and the restarts around an update.
 * Part of kelvad_sim.h, whose conventions hold: NULL addresses every reader
 * for setters and the first reader for queries; the functions answer 0 (or a
 * size) on success and -1 when no reader matched or an argument was out of
 * range. Refusing or silencing a whole report id works as for every other id
 * (kelvad_sim_set_ack, kelvad_sim_set_no_ack, kelvad_sim_set_no_answer). */
#ifndef KELVAD_SIM_FLASH_H
#define KELVAD_SIM_FLASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The STM flash as written since the last flash-out: copies at most
 * `capacity` bytes and answers how many bytes the flash holds (the total
 * length the blocks named). */
int kelvad_sim_stm_flash(const char* name, uint8_t* buffer, size_t capacity);
/* The ESP region announced by a flash-out at exactly `address`, as long as
 * that flash-out's size; bytes no block wrote read 0xFF. Answers the region's
 * size, -1 when no block was written there since. */
int kelvad_sim_esp_flash(const char* name, uint32_t address, uint8_t* buffer, size_t capacity);

/* The block of index `block` (offset / 48 for STM, / 52 for ESP) of every
 * transfer is refused with `code` (1 to 0xFFFF) for the next `times` blocks of
 * that index, for all of them when negative; a block of -1 switches it off. */
int kelvad_sim_set_refused_block(const char* name, int block, int code, int times);
/* On: the checksum reply (0x0120) is one more than the sum of the flash. */
int kelvad_sim_set_wrong_checksum(const char* name, int on);
/* Each of the next `times` finished STM transfers (a checksum request after a
 * flash-out; all of them when negative) makes data field 10 read `chip` from
 * the reader's next restart on; the name it replaced becomes the next one, so
 * the name alternates between the two. */
int kelvad_sim_set_chip_after_flash(const char* name, const char* chip, int times);
/* On: the status (0x0300) never reports the boot as completed. */
int kelvad_sim_set_never_boot_complete(const char* name, int on);
/* When the reader next comes back from a reboot, a second reader of the same
 * model named `twin` (a name not attached yet) appears in the same mode, with
 * `twin` as its serial in both modes, and the rebooted reader reports the
 * serial "<name>-moved" from then on: no reader answers to the serial the host
 * searches for, and two fit its product ids. NULL cancels it. */
int kelvad_sim_set_twin_at_reboot(const char* name, const char* twin);
/* On: at its next reboot the reader leaves the bus and never comes back. */
int kelvad_sim_set_stays_away(const char* name, int on);
/* In its bootloader the reader refuses the reboot request (0x0100) with
 * `code` (1 to 0xFFFF) and does not restart; 0 switches it off. Its
 * application restarts as usual. */
int kelvad_sim_set_bootloader_refuses_reboot(const char* name, int code);
/* On: every restart brings the reader back in its bootloader, as when its
 * application does not start; a reboot of the bootloader ends in it again. */
int kelvad_sim_set_application_never_starts(const char* name, int on);

#ifdef __cplusplus
}
#endif

#endif /* KELVAD_SIM_FLASH_H */
