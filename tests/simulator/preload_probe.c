/* Linked against the system's hidapi; run with the simulator preloaded it
 * must see the readers named in KELVAD_SIM_DEVICES. Prints one line per
 * reader: product id and serial number. */
#include <hidapi.h>
#include <stdio.h>

int main(void) {
    if (hid_init() != 0) return 1;
    struct hid_device_info* list = hid_enumerate(0x16d0, 0);
    for (struct hid_device_info* i = list; i; i = i->next)
        printf("%04x %ls\n", i->product_id, i->serial_number ? i->serial_number : L"-");
    hid_free_enumeration(list);
    hid_exit();
    return 0;
}
