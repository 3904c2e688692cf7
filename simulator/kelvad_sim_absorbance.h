/* Control interface of the simulated readers' absorbance measurements
 * (requests 0x0320, replies 0x0500 on Tarvo and 0x0400 on Pelto). Part of
 * kelvad_sim.h, whose conventions hold: NULL addresses every reader, the
 * functions answer 0 on success and -1 when no reader matched or an argument
 * was out of range. Acknowledgement codes and silence come from
 * kelvad_sim_set_ack and kelvad_sim_set_no_answer for report id 0x0320. */
#ifndef KELVAD_SIM_ABSORBANCE_H
#define KELVAD_SIM_ABSORBANCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tarvo: the 96 values of every new measurement (well order, twelve per page). */
int kelvad_sim_set_tarvo_plate(const char* name, const float values[96]);
/* Tarvo: eight auxiliary pages with these values ahead of the result pages; NULL sends none. */
int kelvad_sim_set_tarvo_aux_plate(const char* name, const float values[96]);
/* Tarvo: leave result page `page` (0 to 7) out of the next `transmissions`
 * transmissions (repeats count; -1 every one, 0 off). */
int kelvad_sim_set_tarvo_page_gap(const char* name, int page, int transmissions);
/* Tarvo: send result page `page` + 1 before `page` (0 to 6) in the next `transmissions` transmissions. */
int kelvad_sim_set_tarvo_pages_swapped(const char* name, int page, int transmissions);
/* On: new measurements name these wavelengths in their replies instead of the
 * requested ones (Pelto: the signal wavelength only). */
int kelvad_sim_set_abs_reply_wavelengths(const char* name, int on, int signal_nm, int reference_nm);
/* Pelto: the four intensities of each reading and how many transient readings precede the final one. */
int kelvad_sim_set_pelto_values(const char* name, int32_t signal, int32_t reference, int32_t signal_zero,
                                int32_t reference_zero, int transients);
/* New measurements the reader took (repeats of the last one not counted); -1 no such reader. */
int kelvad_sim_abs_measurements(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* KELVAD_SIM_ABSORBANCE_H */
