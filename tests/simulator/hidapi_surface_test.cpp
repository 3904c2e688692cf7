// The hidapi functions as the device library uses them: enumeration, opening
// by serial and path, reads with timeouts, failures like an unplug, counters.
#include <chrono>
#include <cwchar>

#include "tests/simulator/sim_host.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// A copy of one enumeration entry, so the list can be freed before any checks. The serial is empty
// when the entry has none.
struct Listed {
    std::string path;
    uint16_t vid, pid;
    std::optional<std::wstring> serial;
};

// Copies each entry and frees the list at once, so the simulator's count of unfreed enumerations
// is not left raised. vid and pid 0 list every reader.
std::vector<Listed> enumerate(uint16_t vid, uint16_t pid) {
    std::vector<Listed> out;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (auto* i = list; i; i = i->next)
        out.push_back({i->path, i->vendor_id, i->product_id,
                       i->serial_number ? std::optional<std::wstring>(i->serial_number) : std::nullopt});
    hid_free_enumeration(list);
    return out;
}

class HidapiSurface : public SimTest {};

struct IdCase {
    const char* model;
    int bootloader;
    uint16_t pid;
    std::optional<std::wstring> serial;
};

TEST_F(HidapiSurface, ListsEachModelAndModeWithItsIds) {
    const IdCase cases[] = {
        {"tarvo", 0, 0x7a52, L"T1"}, {"tarvo", 1, 0x7a51, std::nullopt}, {"pelto", 0, 0x7a51, L"T1"},
        {"pelto", 1, 0x7a51, L"T1-BL"}, {"kesta", 0, 0x7a53, L"T1"},     {"kesta", 1, 0x7a53, L"T1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.bootloader ? " bootloader" : " application"));
        // Resetting for each case keeps exactly one reader attached.
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach(c.model, "T1", c.bootloader), 0);
        const auto all = enumerate(0, 0);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].vid, 0x16d0);
        EXPECT_EQ(all[0].pid, c.pid);
        EXPECT_EQ(all[0].serial, c.serial);
        EXPECT_EQ(enumerate(0x16d0, c.pid).size(), 1u);
        // A pid other than the case's own must list nothing.
        EXPECT_TRUE(enumerate(0x16d0, c.pid == 0x7a52 ? 0x7a53 : 0x7a52).empty());
    }
}

TEST_F(HidapiSurface, EnumerationKeepsAttachOrderAndCountsUnfreedLists) {
    kelvad_sim_attach("kesta", "K1", 0);
    kelvad_sim_attach("pelto", "P1", 0);
    // No match returns a null list, which counts as no open enumeration.
    EXPECT_EQ(hid_enumerate(0x16d0, 0x7a52), nullptr);  // nothing listed, nothing to free
    hid_device_info* list = hid_enumerate(0x16d0, 0);
    ASSERT_NE(list, nullptr);
    // The entries keep attach order: K1, then P1.
    EXPECT_EQ(std::wstring(list->serial_number), L"K1");
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(std::wstring(list->next->serial_number), L"P1");
    EXPECT_EQ(kelvad_sim_open_enumerations(), 1);
    hid_free_enumeration(list);
    EXPECT_EQ(kelvad_sim_open_enumerations(), 0);
}

TEST_F(HidapiSurface, OpensBySerialAndByPath) {
    kelvad_sim_attach("tarvo", "T1", 0);
    kelvad_sim_attach("tarvo", "T2", 0);
    EXPECT_EQ(hid_open(0x16d0, 0x7a52, L"T3"), nullptr);
    hid_device* bySerial = hid_open(0x16d0, 0x7a52, L"T2");
    ASSERT_NE(bySerial, nullptr);
    const auto listed = enumerate(0x16d0, 0x7a52);
    ASSERT_EQ(listed.size(), 2u);
    // The first listed path belongs to T1, which was attached first.
    hid_device* byPath = hid_open_path(listed[0].path.c_str());
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(kelvad_sim_open_handles(), 2);

    // Each handle talks to its own reader: the heartbeat lands on T1 only.
    const auto replies = exchange(byPath, request(0x0040, 0x4000, 1), 0);
    ASSERT_EQ(replies.size(), 1u);
    expectAck(replies[0], 0x0040, 0, 0x4000);
    EXPECT_EQ(kelvad_sim_last_heartbeat("T1"), 1);
    // -1 means T2 never received a heartbeat.
    EXPECT_EQ(kelvad_sim_last_heartbeat("T2"), -1);

    hid_close(bySerial);
    hid_close(byPath);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    // Both closes are counted, after the open-handle count has fallen back to 0.
    EXPECT_EQ(kelvad_sim_close_calls(), 2);
}

TEST_F(HidapiSurface, OpenFailsForTheRequestedNumberOfAttempts) {
    kelvad_sim_attach("kesta", "K1", 0);
    // The next two open attempts fail, the third succeeds, and after a failure hid_error(nullptr)
    // gives a non-empty message.
    kelvad_sim_fail_open("K1", 2);
    EXPECT_EQ(hid_open(0x16d0, 0x7a53, L"K1"), nullptr);
    EXPECT_NE(std::wcslen(hid_error(nullptr)), 0u);
    EXPECT_EQ(hid_open(0x16d0, 0x7a53, L"K1"), nullptr);
    hid_device* h = hid_open(0x16d0, 0x7a53, L"K1");
    ASSERT_NE(h, nullptr);
    hid_close(h);
}

TEST_F(HidapiSurface, ZeroTimeoutReturnsAtOnceAndPositiveTimeoutWaits) {
    hid_device* h = attachAndOpen("tarvo", "T1");
    unsigned char buf[64];
    auto start = Clock::now();
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    start = Clock::now();
    // A positive timeout with nothing pending waits the whole 60 ms, then returns 0.
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 60), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
    hid_close(h);
}

TEST_F(HidapiSurface, UnplugFailsReadsAndWritesAndDropsTheReaderFromTheList) {
    hid_device* h = attachAndOpen("pelto", "P1");
    // After the detach, the handle still exists, but reads and writes on it fail with -1.
    ASSERT_EQ(kelvad_sim_detach("P1"), 0);
    unsigned char buf[64];
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 10), -1);
    EXPECT_EQ(write(h, request(0x0300, 0x4000)), -1);
    EXPECT_NE(std::wstring(hid_error(h)).find(L"disconnected"), std::wstring::npos);
    EXPECT_TRUE(enumerate(0, 0).empty());
    // The handle is still closed so it is counted as released.
    hid_close(h);
}

TEST_F(HidapiSurface, InjectedIoFailuresLookLikeAnUnplug) {
    hid_device* h = attachAndOpen("tarvo", "T1");
    unsigned char buf[64];
    // The first flag makes reads fail and the second makes writes fail, so this write still goes
    // through.
    kelvad_sim_fail_io("T1", 1, 0);
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 10), -1);
    EXPECT_EQ(write(h, request(0x0300, 0x4000)), 65);
    kelvad_sim_fail_io("T1", 0, 1);
    EXPECT_EQ(write(h, request(0x0300, 0x4000)), -1);
    EXPECT_NE(std::wstring(hid_error(h)).find(L"write"), std::wstring::npos);
    kelvad_sim_fail_io("T1", 0, 0);
    EXPECT_TRUE(readReport(h).has_value());  // the status written before is still answered
    hid_close(h);
}

TEST_F(HidapiSurface, BlockingReadWakesWhenTheReaderLeaves) {
    hid_device* h = attachAndOpen("kesta", "K1");
    std::thread reader([h] {
        unsigned char buf[64];
        // A timeout of -1 blocks without limit, so only the detach on the main thread can end this
        // read, and it does so with -1.
        EXPECT_EQ(hid_read_timeout(h, buf, 64, -1), -1);
    });
    kelvad_sim_detach("K1");
    reader.join();
    hid_close(h);
}

TEST_F(HidapiSurface, CallsOnAClosedHandleAreRecorded) {
    hid_device* h = attachAndOpen("kesta", "K1");
    hid_close(h);
    unsigned char buf[64];
    EXPECT_EQ(hid_read_timeout(h, buf, 64, 0), -1);
    // The read on the closed handle returns -1 and is counted as one violation, with a message
    // naming the closed handle.
    EXPECT_EQ(kelvad_sim_violations(), 1);
    EXPECT_NE(std::string(kelvad_sim_last_violation()).find("closed handle"), std::string::npos);
    kelvad_sim_reset();  // the misuse was the point of this test
}

TEST_F(HidapiSurface, ReaderAttachedLaterAppearsAfterItsDelay) {
    ASSERT_EQ(kelvad_sim_attach_after("pelto", "P1", 0, 50), 0);
    // The reader is not listed during its 50 ms delay.
    EXPECT_TRUE(enumerate(0, 0).empty());
    // wait_attached returns 1 once the reader appears within the 2000 ms.
    EXPECT_EQ(kelvad_sim_wait_attached("P1", 0, 2000), 1);
    EXPECT_EQ(enumerate(0x16d0, 0x7a51).size(), 1u);
}

TEST_F(HidapiSurface, InjectedReportReachesTheOpenHandle) {
    hid_device* h = attachAndOpen("tarvo", "T1");
    Report r = request(0x0070, 0x8000);
    r[2] = 0x42;
    // The injected report comes out of the open handle byte for byte, without any request before
    // it.
    ASSERT_EQ(kelvad_sim_inject("T1", r.data()), 0);
    auto got = readReport(h);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r);
    hid_close(h);
}

}  // namespace
}  // namespace simtest
