// The shared build of the simulator: it exports the hidapi and control
// functions, and preloaded under a program linked with the system's hidapi
// it takes that library's place.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PreloadLibrary, ExportsHidapiAndControlFunctions) {
    // The simulator's own thread lives as long as the process, so its code
    // must stay mapped after dlclose.
    void* lib = dlopen(KELVAD_SIM_PRELOAD_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"hid_init", "hid_enumerate", "hid_open", "hid_read_timeout", "hid_write", "hid_error",
                             "hid_close", "kelvad_sim_reset", "kelvad_sim_attach", "kelvad_sim_violations"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;

    using Attach = int (*)(const char*, const char*, int);
    using Count = int (*)();
    using Reset = void (*)();
    auto reset = reinterpret_cast<Reset>(dlsym(lib, "kelvad_sim_reset"));
    auto attach = reinterpret_cast<Attach>(dlsym(lib, "kelvad_sim_attach"));
    auto violations = reinterpret_cast<Count>(dlsym(lib, "kelvad_sim_violations"));
    ASSERT_TRUE(reset && attach && violations);
    reset();
    EXPECT_EQ(attach("tarvo", "T1", 0), 0);
    EXPECT_EQ(violations(), 0);
    reset();
    // Internals stay hidden so they cannot clash with the host program.
    EXPECT_EQ(dlsym(lib, "_ZN10kelvad_sim9Simulator8instanceEv"), nullptr);
    dlclose(lib);
}

TEST(PreloadLibrary, TakesThePlaceOfHidapiUnderAnUnchangedProgram) {
    // In sanitizer builds the probe carries the sanitizer runtime itself; the
    // preloaded library merely comes first in the list, which is harmless.
    const std::string cmd = std::string("env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                            KELVAD_SIM_PRELOAD_PATH +
                            " KELVAD_SIM_DEVICES=tarvo:SN-T1,kesta:SN-K1,tarvo-boot:,pelto:P1 " + KELVAD_SIM_PROBE_PATH;
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (fgets(buf, sizeof buf, out)) text += buf;
    EXPECT_EQ(pclose(out), 0);
    EXPECT_EQ(text, "7a52 SN-T1\n7a53 SN-K1\n7a51 -\n7a51 P1\n");
}

}  // namespace
