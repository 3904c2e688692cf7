/* Preloaded beside the simulated readers under the example program: sets up
 * what the simulator's device list cannot say.
 *   KELVAD_TEST_SIM_API_VERSION=<n>     every reader answers protocol version n
 *   KELVAD_TEST_SIM_REFUSE_REPORT=<id>  every reader acknowledges report id (hex) with error 3 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

typedef int (*set_api_version_fn)(const char*, int);
typedef int (*set_ack_fn)(const char*, uint16_t, int, const char*);

__attribute__((constructor)) static void kelvad_test_sim_setup(void) {
    const char* version = getenv("KELVAD_TEST_SIM_API_VERSION");
    const char* refuse = getenv("KELVAD_TEST_SIM_REFUSE_REPORT");
    if (version != NULL) {
        set_api_version_fn set = (set_api_version_fn)dlsym(RTLD_DEFAULT, "kelvad_sim_set_api_version");
        if (set != NULL) set(NULL, atoi(version));
    }
    if (refuse != NULL) {
        set_ack_fn set = (set_ack_fn)dlsym(RTLD_DEFAULT, "kelvad_sim_set_ack");
        if (set != NULL) set(NULL, (uint16_t)strtoul(refuse, NULL, 16), 3, "refused");
    }
}
