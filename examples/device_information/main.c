/* Lists the attached readers, opens the first one, prints its device
 * information twice and closes it again. */
#include <stdio.h>

#include "kelvad/kelvad_device_library.h"

static void print_device_info(const kelvad_device_info_t* info) {
    printf("refNo %s\n", info->ref_no);
    printf("sn %s\n", info->sn);
    printf("version %s\n", info->version);
    printf("\n");
}

int main(void) {
    kelvad_device_t* devices = NULL;
    int count = 0;
    unsigned int handle = 0;
    kelvad_device_info_t* info = NULL;

    /* The returned code is not checked; count, which starts at 0, alone decides whether there is
       anything to open. */
    kelvad_available_devices(&devices, &count);
    printf("Library shows %d devices \n", count);
    if (count == 0) return 0;

    /* Opens the first entry of the list; the list is freed right after, since only the handle is
       used from here on. */
    kelvad_error_code code = kelvad_open_device(devices, &handle);
    printf("Open device: %d \n", (int)code);
    kelvad_free_available_devices();
    if (code != NO_ERROR) return 0;

    if (kelvad_create_device_information(&info) == NO_ERROR && info != NULL) {
        printf("Update device info: %d\n", (int)kelvad_get_device_information(handle, info));
        print_device_info(info);
        /* The second read's code is not printed; the next print shows whatever this call left in
           info. */
        kelvad_get_device_information(handle, info);
        print_device_info(info);
        kelvad_free_device_information(info);
    }

    printf("Close device.");
    kelvad_free_device(handle);
    return 0;
}
