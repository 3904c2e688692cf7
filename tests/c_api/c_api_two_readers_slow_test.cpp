// Two readers of one kind on one computer, updated from one program: each
// update's reboots come back to its own reader, whether the two run at once or
// one starts while the other reboots, and whatever another reader plugged in
// again meanwhile looks like. Each reboot waits out the real pause and search.
#include <future>
#include <string>
#include <thread>

#include "tests/c_api/c_api_update_fixture.h"

namespace kelvad_capi_test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kUpdateDeadline{170};

struct TwoUpdates {
    const char* what;
    const char* model;
    const char* product;
    const char* ref;
    const char* stmChip;
    std::chrono::milliseconds secondAfter;
};

void PrintTo(const TwoUpdates& t, std::ostream* os) { *os << t.what; }

class TwoUpdatesTest : public UpdateTest, public ::testing::WithParamInterface<TwoUpdates> {};

// Each thread updates its own reader with its own package.
TEST_P(TwoUpdatesTest, EachReaderIsFlashedWithItsOwnImageAndKeepsItsHandle) {
    const TwoUpdates& t = GetParam();
    const unsigned int first = attachAndOpen(t.model, "A1");
    const unsigned int second = attachAndOpen(t.model, "B2");
    const Bytes imageA = pattern(960, 1);
    const Bytes imageB = pattern(960, 2);
    const auto packageFor = [&](const char* name, const Bytes& image) {
        return modelPackage(dir, name, t.product, t.ref, {stmImage("stm.bin", TarvoStmVersion + 1, t.stmChip)},
                            {{"stm.bin", image, true}});
    };
    const std::string pathA = packageFor("a.zip", imageA);
    const std::string pathB = packageFor("b.zip", imageB);

    auto updateA = std::async(std::launch::async, [&] { return kelvad_update_device(first, pathA.c_str()); });
    // Only staggers the two starts; nothing waits for a thread here.
    std::this_thread::sleep_for(t.secondAfter);
    auto updateB = std::async(std::launch::async, [&] { return kelvad_update_device(second, pathB.c_str()); });
    EXPECT_EQ(answerWithin("the first update", updateA, kUpdateDeadline), NO_ERROR);
    EXPECT_EQ(answerWithin("the second update", updateB, kUpdateDeadline), NO_ERROR);

    kelvad_device_info_t* info = nullptr;
    ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR);
    for (const auto& [reader, handle, image] :
         {std::tuple{"A1", first, &imageA}, std::tuple{"B2", second, &imageB}}) {
        SCOPED_TRACE(reader);
        EXPECT_TRUE(flashHolds(stmFlash(reader), *image));
        // Into the bootloader, back out after the transfer, and the two closing reboots.
        EXPECT_EQ(kelvad_sim_reboot_count(reader), 4);
        EXPECT_EQ(kelvad_sim_wait_attached(reader, 0, 0), 1) << "back in its application";
        EXPECT_TRUE(kelvad_device_open(handle));
        ASSERT_EQ(kelvad_get_device_information(handle, info), NO_ERROR);
        EXPECT_STREQ(info->sn, reader);
    }
    kelvad_free_device_information(info);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, TwoUpdatesTest,
    ::testing::Values(TwoUpdates{"TarvosAtOnce", "tarvo", "Tarvo", TarvoRef, TarvoStmChip, 0ms},
                      TwoUpdates{"TarvosTheSecondWhileTheFirstReboots", "tarvo", "Tarvo", TarvoRef, TarvoStmChip,
                                 2500ms},
                      TwoUpdates{"PeltosAtOnce", "pelto", "Pelto", PeltoRef, PeltoStmChip, 0ms},
                      TwoUpdates{"PeltosTheSecondWhileTheFirstReboots", "pelto", "Pelto", PeltoRef, PeltoStmChip,
                                 2500ms}),
    [](const ::testing::TestParamInfo<TwoUpdates>& info) { return std::string(info.param.what); });

using ReplugTest = UpdateTest;

// Another Tarvo waits in its bootloader and is plugged in again as the updated
// one reboots into its own: both then list no serial, and nothing tells them
// apart. The update is refused rather than written into either.
TEST_F(ReplugTest, AnUpdateNeverWritesIntoAnotherTarvoPluggedInAgainDuringItsReboot) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "A1", 0), 0);
    ASSERT_GE(kelvad_sim_attach("tarvo", "B2", 1), 0);
    unsigned int handle = 0;
    ASSERT_EQ(open(listed("A1"), &handle), NO_ERROR);
    const std::string path =
        package("stm.zip", {stmImage("stm.bin", TarvoStmVersion + 1)}, {{"stm.bin", pattern(960, 7), true}});

    std::future<void> replug = replugOnceRebooted("A1", "tarvo", "B2", true);
    EXPECT_EQ(callWithin("the update", [&] { return kelvad_update_device(handle, path.c_str()); }, kUpdateDeadline),
              FIRMWARE_UPDATE_TOO_MANY_DEVICES);
    replug.get();
    EXPECT_TRUE(stmFlash("B2").empty());
    EXPECT_TRUE(stmFlash("A1").empty());
    EXPECT_EQ(kelvad_sim_reboot_count("B2"), 0);
    // The handle is bound to no reader rather than to the other one.
    kelvad_device_info_t* info = nullptr;
    ASSERT_EQ(kelvad_create_device_information(&info), NO_ERROR);
    EXPECT_EQ(kelvad_get_device_information(handle, info), DEVICE_CLOSED);
    kelvad_free_device_information(info);
}

}  // namespace
}  // namespace kelvad_capi_test
