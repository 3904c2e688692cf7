/* The public header compiles as strict C99. */
#include "kelvad/kelvad_device_library.h"

int kelvad_header_c99_check(void);
int kelvad_header_c99_check(void) {
    kelvad_device_t device = {Tarvo, "", 0x16d0, 0x7a52};
    return (int)device.type;
}
