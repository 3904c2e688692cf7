// A feature read whose task never runs still answers its caller once.
#include <chrono>
#include <future>

#include "device/api_worker.h"
#include "device/features/hid_device_values.h"
#include "device/hid_serial_device.h"
#include "tests/support/device_helpers.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
using namespace kelvad_test;
using namespace std::chrono_literals;

using FeatureReadChain = SimTest;

TEST_F(FeatureReadChain, ReadsQueuedBehindAStoppedWorkerAreAnsweredWhenTheyAreDropped) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    auto device = std::make_unique<HidSerialDevice>(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal);
    ASSERT_TRUE(device->isOpen());

    // Holds the task thread until the reads are queued and the worker stopped,
    // so that they are dropped with the worker, never run.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    device->apiWorker().post([opened] { opened.wait_for(10s); });

    unsigned int uptime = 77;
    std::future<kelvad_error_code> uptimeRead = device->deviceValues().getUptime(&uptime);
    std::future<bool> alignmentTest = device->deviceValues().partsAlignedSupported();
    device->apiWorker().stop();
    gate.set_value();
    device.reset();

    ASSERT_EQ(uptimeRead.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(uptimeRead.get(), UNKNOWN_ERROR);
    EXPECT_EQ(uptime, 77u);
    ASSERT_EQ(alignmentTest.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(alignmentTest.get());
}
