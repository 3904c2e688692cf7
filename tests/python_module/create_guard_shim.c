/* Preloaded under the Python module's tests, in front of the module's own
 * kelvad_create_ and kelvad_free_ functions: it counts the structures that
 * are created and not yet freed, and on request makes the create functions
 * fail as they do when memory runs out. Everything else is passed to the
 * module's functions unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <string.h>

#include "kelvad/kelvad_device_library.h"

/* Creates still allowed to succeed before the others fail; -1 none fails. */
static int g_creates_before_failing = -1;
/* Structures made by a successful create and not yet freed. A failed create does not add to it,
   and freeing null does not subtract. */
static int g_live;
/* Every call to a create function, including those made to fail here. */
static int g_create_calls;
/* Handle of the loaded module, found on first use and kept. While no loaded object matches, it
   stays null and is searched for again on the next use. */
static void* g_module;

/* Called by dl_iterate_phdr for each loaded object. The first one whose path contains
   kelvad_devices is opened with RTLD_NOLOAD, which only returns a handle for an object already
   loaded, and returning 1 ends the walk. */
static int find_module(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    if (info->dlpi_name != NULL && strstr(info->dlpi_name, "kelvad_devices") != NULL) {
        *(void**)data = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        return 1;
    }
    return 0;
}

/* The module's own definition: the one this library stands in front of. */
static int create_fails(void) {
    /* At -1 creates never fail; at 0 every create fails; at n, n more succeed first. Setting 2
       lets two creates through and fails the third and every later one. */
    if (g_creates_before_failing < 0) return 0;
    if (g_creates_before_failing == 0) return 1;
    --g_creates_before_failing;
    return 0;
}

static void* module_function(const char* name) {
    if (g_module == NULL) dl_iterate_phdr(find_module, &g_module);
    /* The lookup goes through the module's own handle, not the global scope, where this preloaded
       library's definitions of the same names come first. */
    return g_module == NULL ? NULL : dlsym(g_module, name);
}

/* Test hook: sets how many creates to let through before failing, or -1 to stop failing. */
__attribute__((visibility("default"))) void kelvad_test_fail_creates_after(int successes) {
    g_creates_before_failing = successes;
}
__attribute__((visibility("default"))) int kelvad_test_live_structures(void) { return g_live; }
__attribute__((visibility("default"))) int kelvad_test_create_calls(void) { return g_create_calls; }

/* Defines a create and a free under the module's names for structure type T. The create counts the
   call and returns NO_MEMORY without reaching the module when create_fails says so. If the module
   function cannot be found it returns UNKNOWN_ERROR; otherwise it returns the module's code,
   counting a live structure on NO_ERROR. The free subtracts for any non-null pointer, then
   forwards it. */
#define PAIR(create, release, T)                                                         \
    __attribute__((visibility("default"))) kelvad_error_code create(T** out) {           \
        ++g_create_calls;                                                                \
        if (create_fails()) return NO_MEMORY;                                            \
        kelvad_error_code (*real)(T**) = (kelvad_error_code(*)(T**))module_function(#create); \
        if (real == NULL) return UNKNOWN_ERROR;                                          \
        kelvad_error_code code = real(out);                                              \
        if (code == NO_ERROR) ++g_live;                                                  \
        return code;                                                                     \
    }                                                                                    \
    __attribute__((visibility("default"))) void release(T* p) {                          \
        void (*real)(T*) = (void (*)(T*))module_function(#release);                      \
        if (p != NULL) --g_live;                                                         \
        if (real != NULL) real(p);                                                       \
    }

/* One pair for each structure whose create takes only the output pointer. */
PAIR(kelvad_create_device_information, kelvad_free_device_information, kelvad_device_info_t)
PAIR(kelvad_create_device_status, kelvad_free_device_status, kelvad_device_state)
PAIR(kelvad_create_device_slot_status, kelvad_free_device_slot_status, kelvad_device_slot_state)
PAIR(kelvad_create_device_readout_orientation, kelvad_free_device_readout_orientation,
     kelvad_device_readout_orientation)
PAIR(kelvad_create_tarvo_wavelengths, kelvad_free_tarvo_wavelengths, kelvad_tarvo_wavelengths_t)
PAIR(kelvad_create_tarvo_single_measurement_config, kelvad_free_tarvo_single_measurement_config,
     kelvad_tarvo_single_measurement_config_t)
PAIR(kelvad_create_tarvo_single_measurement_result, kelvad_free_tarvo_single_measurement_result,
     kelvad_tarvo_single_measurement_result_t)
PAIR(kelvad_create_tarvo_multiple_measurement_result, kelvad_free_tarvo_multiple_measurement_result,
     kelvad_tarvo_multiple_measurement_result_t)
PAIR(kelvad_create_kesta_measurement_config, kelvad_free_kesta_measurement_config, kelvad_kesta_measurement_config_t)
PAIR(kelvad_create_kesta_measurement_result, kelvad_free_kesta_measurement_result, kelvad_kesta_measurement_result_t)
PAIR(kelvad_create_tarvo_modules, kelvad_free_tarvo_modules, kelvad_tarvo_modules_t)

/* The one create function with an argument beyond the output. */
__attribute__((visibility("default"))) kelvad_error_code kelvad_create_tarvo_multiple_measurement_config(
    kelvad_tarvo_multiple_measurement_config_t** out, unsigned int count) {
    /* Same steps as the PAIR macro, with count passed to the module unchanged. */
    ++g_create_calls;
    if (create_fails()) return NO_MEMORY;
    kelvad_error_code (*real)(kelvad_tarvo_multiple_measurement_config_t**, unsigned int) =
        (kelvad_error_code(*)(kelvad_tarvo_multiple_measurement_config_t**, unsigned int))module_function(
            "kelvad_create_tarvo_multiple_measurement_config");
    if (real == NULL) return UNKNOWN_ERROR;
    kelvad_error_code code = real(out, count);
    if (code == NO_ERROR) ++g_live;
    return code;
}

__attribute__((visibility("default"))) void kelvad_free_tarvo_multiple_measurement_config(
    kelvad_tarvo_multiple_measurement_config_t* p) {
    void (*real)(kelvad_tarvo_multiple_measurement_config_t*) =
        (void (*)(kelvad_tarvo_multiple_measurement_config_t*))module_function(
            "kelvad_free_tarvo_multiple_measurement_config");
    /* Subtracted before the module call, even when the module function is missing. */
    if (p != NULL) --g_live;
    if (real != NULL) real(p);
}

/* The device list is given back only when it held a reader. */
static int g_list_frees;

__attribute__((visibility("default"))) int kelvad_test_list_frees(void) { return g_list_frees; }

/* Counts every call, then forwards it to the module when the function is found. */
__attribute__((visibility("default"))) void kelvad_free_available_devices(void) {
    void (*real)(void) = (void (*)(void))module_function("kelvad_free_available_devices");
    ++g_list_frees;
    if (real != NULL) real();
}
