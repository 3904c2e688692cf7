// Opening a reader found in its bootloader reboots it; a reader that resets
// without acknowledging that reboot must still end the opening in time. The
// session waits out a real acknowledgement deadline, so these run as slow tests.
#include "tests/c_api/c_api_fixture.h"

namespace kelvad_capi_test {
namespace {

using namespace std::chrono_literals;

using SlowRebootTest = CApiTest;

// The only listed reader (a Tarvo in its bootloader has no serial to look it up by).
kelvad_device_t onlyListed() {
    kelvad_device_t* devices = nullptr;
    int count = 0;
    kelvad_available_devices(&devices, &count);
    EXPECT_EQ(count, 1);
    return count == 1 ? devices[0] : kelvad_device_t{Other, "", 0, 0};
}

kelvad_error_code openWithin(const kelvad_device_t& descriptor, unsigned int* handle,
                             std::chrono::seconds deadline) {
    return callWithin("kelvad_open_device", [&descriptor, handle] { return kelvad_open_device(&descriptor, handle); },
                      deadline);
}

// A reboot request that fails (here: its transport is gone before the reader
// acknowledged it) fails the reboot without a reconnect, so the opening
// answers DEVICE_CLOSED: at the latest after the request's last resend,
// 6 x 5 s. The reader, back in its application, then opens afresh.
TEST_F(SlowRebootTest, ATarvoThatResetsWithoutAcknowledgingTheRebootFailsTheOpeningInTime) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T1", 1), 0);
    ASSERT_EQ(kelvad_sim_set_reboot_unacknowledged("T1", 1), 0);
    const kelvad_device_t descriptor = onlyListed();
    ASSERT_EQ(descriptor.pid, 0x7a51);

    const auto start = std::chrono::steady_clock::now();
    unsigned int handle = 99;
    const kelvad_error_code code = openWithin(descriptor, &handle, 60s);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(code, DEVICE_CLOSED);
    EXPECT_EQ(handle, 0u);
    EXPECT_LT(took, 40s);
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 1);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);

    // One clear outcome: nothing of the failed opening holds the reader, which
    // came back in its application and opens as usual.
    ASSERT_EQ(kelvad_sim_wait_attached("T1", 0, 5000), 1);
    ASSERT_EQ(kelvad_sim_set_reboot_unacknowledged("T1", 0), 0);
    unsigned int again = 0;
    ASSERT_EQ(open(listed("T1"), &again), NO_ERROR);
    EXPECT_TRUE(kelvad_device_open(again));
    EXPECT_EQ(kelvad_sim_reboot_count("T1"), 1);
}

// A reader opened from its bootloader that takes longer to restart than the
// search waits before it takes a reader with another serial. Another reader of
// the same ids stays attached all along, or is unplugged and attached again as
// the reboot begins (back under its own serial): it is never the one the
// handle gets, and it still opens on its own handle.
TEST_F(SlowRebootTest, AReaderOpenedFromItsBootloaderIsNeverMistakenForAnotherReaderBesideIt) {
    struct Case {
        const char* what;
        const char* model;
        const char* other;
        const char* listedAs;  // a Tarvo's bootloader lists no serial
        kelvad_device_type type;
        bool replugged;
    };
    const Case cases[] = {
        {"a Kesta beside a Kesta", "kesta", "kesta", "A1", Kesta, false},
        {"a Tarvo beside a Pelto", "tarvo", "pelto", "", Tarvo, false},
        {"a Kesta beside a Kesta plugged in again", "kesta", "kesta", "A1", Kesta, true},
        {"a Tarvo beside a Pelto plugged in again", "tarvo", "pelto", "", Tarvo, true},
    };
    kelvad_device_info_t* info = nullptr;
    ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach(c.model, "A1", 1), 0);
        ASSERT_EQ(kelvad_sim_set_reboot_delay("A1", 7000), 0);
        ASSERT_GE(kelvad_sim_attach(c.other, "B2", 0), 0);
        ASSERT_EQ(kelvad_sim_set_environment("A1", 2100, 31250, 0, 0, 0), 0);
        ASSERT_EQ(kelvad_sim_set_environment("B2", 3500, 31250, 0, 0, 0), 0);

        const kelvad_device_t descriptor = listed(c.listedAs);
        std::future<void> replug;
        if (c.replugged) replug = replugOnceRebooted("A1", c.other, "B2", false);
        unsigned int handle = 0;
        ASSERT_EQ(openWithin(descriptor, &handle, 60s), NO_ERROR);
        forget(handle);
        if (replug.valid()) replug.get();
        EXPECT_EQ(kelvad_sim_reboot_count("A1"), 1);
        ASSERT_EQ(kelvad_get_device_information(handle, info), NO_ERROR);
        EXPECT_STREQ(info->sn, "A1");
        EXPECT_EQ(info->type, c.type);
        float temperature = 0;
        ASSERT_EQ(kelvad_get_device_temperature(handle, &temperature), NO_ERROR);
        EXPECT_FLOAT_EQ(temperature, 21.0f);

        EXPECT_EQ(kelvad_sim_reboot_count("B2"), 0);
        unsigned int other = 0;
        EXPECT_EQ(open(listed("B2"), &other), NO_ERROR);
        EXPECT_EQ(kelvad_get_device_information(other, info), NO_ERROR);
        EXPECT_STREQ(info->sn, "B2");
        kelvad_free_device(handle);
        kelvad_free_device(other);
        forget(other);
    }
    kelvad_free_device_information(info);
}

}  // namespace
}  // namespace kelvad_capi_test
