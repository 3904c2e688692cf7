/*
 * Tests how the firmware update reports its progress on the reader's LED bar, using a simulated
 * reader. `ProgressTest` opens the reader and builds a `FwUpdatePrivate` on the session's request
 * handler. It runs each progress call as a task on the protocol thread and then reads the LED
 * requests back from the simulated traffic. `step` waits for each expected request before the next
 * call, so the tests can compare the exact sequence of values and durations, and `showFull` checks
 * the outcome reported for the final forced display.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "firmware_update/fw_update_p.h"
#include "tests/e2e/e2e_fixture.h"

namespace package_test {
namespace {

using namespace kelvad_e2e;
using kvd::devices::kelvad::hid::feature::FwUpdatePrivate;

// Only to-device traffic with this report id counts as an LED request in `leds()`.
constexpr uint16_t LedReport = 0x0351;
// The duration carried by every request before the bar is full; the expected lists show that a
// full bar (255) carries 0 instead.
constexpr uint32_t Running = 60000;

// One LED request as the tests compare it: the byte at offset 6 as the value and the 32-bit field
// at offset 8 as the duration.
struct Led {
    int value;
    uint32_t durationMs;
    bool operator==(const Led&) const = default;
};

// The update's progress state lives on the protocol thread: the test drives it
// there and reads what the simulated reader received.
class ProgressTest : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        ASSERT_GE(kelvad_sim_attach("tarvo", "LED-1", 0), 0);
    }
    // Kept apart from `SetUp` so a test can change the reader's capabilities before the session
    // opens and sees them.
    void open(const std::vector<uint16_t>* capabilities = nullptr) {
        if (capabilities) kelvad_sim_set_capabilities("LED-1", 0, capabilities->data(), capabilities->size());
        device = E2ETest::open("tarvo", "LED-1");
        d = std::make_unique<FwUpdatePrivate>(nullptr, device->protocolHandler().requestHandler(), 10, 12);
        // Traffic sent while opening is skipped by `leds()`, which reads only from this index
        // onward.
        from = kelvad_sim_traffic_count();
    }
    void TearDown() override {
        // `d` goes first because it was built on the request handler of the device released next.
        d.reset();
        device.reset();
        E2ETest::TearDown();
    }

    void onProtocolThread(std::function<void(FwUpdatePrivate&)> fn) {
        // The promise is shared with the queued task so that it stays alive even if the wait below
        // times out and this frame returns first.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        device->protocolHandler().privateImpl().queueTask([this, fn, done] {
            fn(*d);
            done->set_value();
        });
        // A failed `ASSERT` here ends only this helper, not the calling test; the task gets 5 s to
        // run.
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    }
    // Runs fn and, when it should show a new value, waits until the reader has it,
    // so that the LED requests leave one at a time as they do during a transfer.
    void step(std::function<void(FwUpdatePrivate&)> fn, bool shows) {
        // With `shows` set, exactly one more LED request must arrive; an extra or missing request
        // makes the wait fail.
        const size_t before = leds().size();
        onProtocolThread(std::move(fn));
        if (shows) {
            ASSERT_TRUE(eventually([&] { return leds().size() == before + 1; }));
        }
    }
    // The final forced display; its callback hears the request's outcome.
    void showFull() {
        // Shared for the same reason as in `onProtocolThread`: the callback may run after this
        // frame is gone.
        auto outcome = std::make_shared<std::promise<Code>>();
        auto future = outcome->get_future();
        onProtocolThread([outcome](FwUpdatePrivate& p) {
            // Total 1 of 1 with the force flag set, so a display is sent even if 255 was already
            // shown.
            p.showProgress(1, 1, true, [outcome](Code code, const std::any&, unsigned) { outcome->set_value(code); });
        });
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(future.get(), Code::Ok);
    }
    // The LED requests the reader received, each checked for the progress effect.
    std::vector<Led> leds() {
        std::vector<Led> out;
        for (const auto& t : traffic(KELVAD_SIM_TO_DEVICE, LedReport, from)) {
            // The fixed bytes of the effect are checked on every request, so a wrong effect fails
            // at the point where it is read.
            EXPECT_EQ(t.data[2], 1);
            EXPECT_EQ(t.data[3], 255);
            EXPECT_EQ(t.data[4], 242);
            EXPECT_EQ(t.data[5], 0);
            EXPECT_EQ(t.data[7], 22);
            out.push_back({t.data[6], t.u32(8)});
        }
        return out;
    }

    std::unique_ptr<HidSerialDevice> device;
    std::unique_ptr<FwUpdatePrivate> d;
    size_t from = 0;
};

// The shown value is `block * 255 / 10` rounded down: block 3 gives 76, and block 10 gives 255
// with duration 0. `showFull` then adds a second {255, 0}, giving 12 requests in all.
TEST_F(ProgressTest, ATenBlockImageShowsEveryTenthAndEndsFull) {
    open();
    onProtocolThread([](FwUpdatePrivate& p) { p.startProgress(10, 0); });
    for (int block = 0; block <= 10; ++block) {
        step([block](FwUpdatePrivate& p) { p.stmProgress(block, 10); }, true);
    }
    showFull();
    const std::vector<Led> expected = {{0, Running},   {25, Running},  {51, Running},  {76, Running},
                                       {102, Running}, {127, Running}, {153, Running}, {178, Running},
                                       {204, Running}, {229, Running}, {255, 0},       {255, 0}};
    EXPECT_EQ(leds(), expected);
}

// Four STM blocks plus six ESP blocks make 10 steps in total. STM 0..4 shows 0, 25, 51, 76, 102;
// ESP file one shows 127 and 153; ESP file two's blocks 1..4 are steps 7..10 and show 178, 204,
// 229, 255.
TEST_F(ProgressTest, StmAndEspBlocksCountTowardsOneWholeAndNothingShowsOnceStopped) {
    open();
    onProtocolThread([](FwUpdatePrivate& p) { p.startProgress(4, 6); });
    for (int block = 0; block <= 4; ++block) step([block](FwUpdatePrivate& p) { p.stmProgress(block, 4); }, true);
    // First ESP file: 2 blocks, then the second: 4 blocks.
    step([](FwUpdatePrivate& p) { p.espProgress(1, 2); }, true);
    step([](FwUpdatePrivate& p) { p.espProgress(2, 2); }, true);
    // Closing the first ESP file after its last block adds no step, so nothing new is shown.
    step([](FwUpdatePrivate& p) { p.espFileFinished(2); }, false);
    // Block 0 of the next file is still 6 of 10, so the value stays 153 and no request is sent.
    step([](FwUpdatePrivate& p) { p.espProgress(0, 4); }, false);  // 6 of 10, as before
    for (int block = 1; block <= 4; ++block) step([block](FwUpdatePrivate& p) { p.espProgress(block, 4); }, true);
    step(
        [](FwUpdatePrivate& p) {
            // Once progress is stopped, none of the following calls sends a request, including
            // `updateProgress`.
            p.stopProgress();
            p.stmProgress(1, 4);
            p.espProgress(1, 4);
            p.espFileFinished(4);
            p.updateProgress();
        },
        false);
    // The forced display still goes out after stopping and answers `Ok`.
    showFull();
    const std::vector<Led> expected = {{0, Running},   {25, Running},  {51, Running},  {76, Running},
                                       {102, Running}, {127, Running}, {153, Running}, {178, Running},
                                       {204, Running}, {229, Running}, {255, 0},       {255, 0}};
    EXPECT_EQ(leds(), expected);
}

// With 480 blocks, `block * 255 / 480` grows by at most 1 per block, so each value from 0 to 255
// is sent exactly once: 256 requests.
TEST_F(ProgressTest, ALongImageSendsOneRequestPerValueAndAnEmptyUpdateEndsFull) {
    open();
    onProtocolThread([](FwUpdatePrivate& p) { p.startProgress(480, 0); });
    int shown = -1;
    for (int block = 0; block <= 480; ++block) {
        const int value = block * 255 / 480;
        // A request is expected only when the rounded-down value changes. Blocks 0 and 1 both give
        // 0; block 2 gives 1.
        step([block](FwUpdatePrivate& p) { p.stmProgress(block, 480); }, value != shown);
        shown = value;
        if (block == 240) {
            // Halfway, at block 240, the value is 240 * 255 / 480 = 127.
            EXPECT_EQ(leds().back(), (Led{127, Running}));
        }
    }
    const auto sent = leds();
    ASSERT_EQ(sent.size(), 256u);
    for (int value = 0; value < 256; ++value) EXPECT_EQ(sent[value].value, value);

    // Nothing selected: the display starts full, so only the forced end shows.
    onProtocolThread([](FwUpdatePrivate& p) {
        // With zero blocks selected, `updateProgress` sends nothing; only `showFull`'s request
        // follows, making 257.
        p.startProgress(0, 0);
        p.updateProgress();
    });
    showFull();
    const auto all = leds();
    ASSERT_EQ(all.size(), 257u);
    EXPECT_EQ(all.back(), (Led{255, 0}));
}

TEST_F(ProgressTest, WithoutTheLedBarTheProgressIsCountedAndNothingIsSent) {
    // This capability list lacks `0x0351`, the LED report id.
    std::vector<uint16_t> withoutLeds = {0x0010, 0x0020, 0x0030, 0x0040, 0x0050, 0x0060, 0x0080, 0x0100,
                                         0x0200, 0x0210, 0x0220, 0x0300, 0x0310};
    open(&withoutLeds);
    unsigned requestId = 99;
    Code code = Code::Failed;
    int calls = 0;
    onProtocolThread([&](FwUpdatePrivate& p) {
        p.startProgress(10, 0);
        for (int block = 0; block <= 10; ++block) p.stmProgress(block, 10);
        // Without the LED report, the callback runs before `showProgress` returns, with `Ok`,
        // request id 0 and an empty payload.
        p.showProgress(1, 1, true, [&](Code c, const std::any& payload, unsigned id) {
            code = c;
            requestId = id;
            EXPECT_FALSE(payload.has_value());
            ++calls;
        });
        EXPECT_EQ(calls, 1) << "answered at once";
        // The STM block count still advances even though nothing is displayed.
        EXPECT_EQ(p.stmDone, 10);
    });
    EXPECT_EQ(code, Code::Ok);
    EXPECT_EQ(requestId, 0u);

    // No LedBarEffects report registered at all.
    FwUpdatePrivate::Reports empty;
    // An instance with no reports and no ESP field answers the forced display the same way, at
    // once and with `Ok`.
    FwUpdatePrivate bare(nullptr, empty, 10, std::nullopt);
    bare.startProgress(3, 0);
    bare.showProgress(1, 3, true, [&](Code c, const std::any&, unsigned id) {
        EXPECT_EQ(c, Code::Ok);
        EXPECT_EQ(id, 0u);
        ++calls;
    });
    EXPECT_EQ(calls, 2);

    // Neither instance put an LED request on the wire.
    EXPECT_TRUE(leds().empty());
}

}  // namespace
}  // namespace package_test
