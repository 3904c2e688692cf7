/*
 * These tests drive HidSerialDevice against a simulated reader through the SimTest fixture. The
 * simulator's C functions attach or detach readers, delay, split or withhold acknowledgements and
 * answers per request id, and count received ids, open handles and close calls. Each test opens a
 * device from a descriptor and sends reads through its request handler's reports, collecting each
 * result with an OutcomeProbe callback. Many checks run after the device's scope ends, so they
 * test what the destructor leaves behind. Asynchronous effects are awaited with eventually,
 * log.waitFor and kelvad_sim_wait_received rather than fixed sleeps.
 */
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "device/api_worker.h"
#include "device/device_exceptions.h"
#include "device/hid_serial_device.h"
#include "firmware_update/bootloader_reboot.h"
#include "reports/request/environment.h"
#include "reports/request/pelto_status.h"
#include "reports/request/status.h"
#include "reports/request/tarvo_status.h"
#include "tests/support/device_helpers.h"
#include "tests/support/sim_fixture.h"

using namespace kelvad::device::library::detail::device;
using namespace kelvad_test;
using namespace std::chrono_literals;
namespace req = kvd::devices::kelvad::hid::report::request;

using Session = SimTest;

// Each case starts with kelvad_sim_reset, so counters such as close_calls begin at zero. The Pelto
// is listed as PeltoOrTarvo and must settle to Pelto once opened, which decides whether its
// handler offers PeltoStatus or TarvoStatus.
TEST_F(Session, OpensEachModelInItsApplication) {
    const struct {
        const char* model;
        const char* serial;
        uint16_t pid;
        int32_t listedType;
        int32_t settledType;
    } cases[] = {
        {"tarvo", "T-1", 0x7a52, Tarvo, Tarvo},
        {"pelto", "P-1", 0x7a51, PeltoOrTarvo, Pelto},
        {"kesta", "K-1", 0x7a53, Kesta, Kesta},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach(c.model, c.serial, 0), 0);
        {
            HidSerialDevice device(descriptor(c.listedType, c.serial, c.pid), OpenMode::Normal);
            EXPECT_TRUE(device.isOpen());
            EXPECT_EQ(device.openMode(), OpenMode::Opened);
            EXPECT_FALSE(device.isInBootloader());
            const auto d = device.device();
            EXPECT_EQ(d.type, c.settledType);
            EXPECT_EQ(d.serial, c.serial);
            EXPECT_EQ(d.pid, c.pid);
            auto& requests = device.protocolHandler().requestHandler();
            ASSERT_NE(requests.getReport<req::Status>(), nullptr);
            EXPECT_EQ(requests.getReport<req::TarvoStatus>() != nullptr, c.settledType == Tarvo);
            EXPECT_EQ(requests.getReport<req::PeltoStatus>() != nullptr, c.settledType == Pelto);
            // Every reader here is attached with bootloader flag 0, so opening it must not reboot
            // it.
            EXPECT_EQ(kelvad_sim_reboot_count(c.serial), 0);

            OutcomeProbe status;
            requests.getReport<req::Status>()->sendRead(status.callback());
            auto outcome = status.wait();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->code, rpt::Report::ReturnCode::Ok);
        }
        // This is checked after the inner scope ends, so the destructor alone must release the
        // handle with exactly one close.
        EXPECT_EQ(kelvad_sim_open_handles(), 0);
        EXPECT_EQ(kelvad_sim_close_calls(), 1);
    }
}

TEST_F(Session, KeepsATarvoAliveWithHeartbeatsAndSaysGoodbyeOnClose) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    {
        HidSerialDevice device(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal);
        const auto start = std::chrono::steady_clock::now();
        // Waits up to 4000 ms for 0x0040 to be received three times. Taking at least 1500 ms shows
        // the heartbeats are spaced out rather than sent back to back.
        ASSERT_EQ(kelvad_sim_wait_received(0x0040, 3, 4000), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_EQ(kelvad_sim_last_heartbeat("T-1"), 1);
        const auto closeStart = std::chrono::steady_clock::now();
        (void)closeStart;
    }
    // After the destructor, the last heartbeat value drops to 0, which is the goodbye sent on
    // close.
    EXPECT_EQ(kelvad_sim_last_heartbeat("T-1"), 0);
}

TEST_F(Session, KeepsAPeltoAliveByReadingField8) {
    ASSERT_GE(kelvad_sim_attach("pelto", "P-1", 0), 0);
    HidSerialDevice device(descriptor(PeltoOrTarvo, "P-1", 0x7a51), OpenMode::Normal);
    // Counting starts after the opening, so start-up reads of 0x0200 do not count toward the two
    // polls awaited within 3500 ms.
    const int before = kelvad_sim_received_count(0x0200);
    ASSERT_EQ(kelvad_sim_wait_received(0x0200, before + 2, 3500), 1);
    // A Pelto is kept alive by 0x0200 reads alone and never gets the 0x0040 heartbeat.
    EXPECT_EQ(kelvad_sim_received_count(0x0040), 0);
}

TEST_F(Session, ClosingAnIdleReaderIsQuick) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    auto device = std::make_unique<HidSerialDevice>(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    const auto start = std::chrono::steady_clock::now();
    // Destroying an idle reader takes between 50 ms and 1 s: it waits briefly, but not for any
    // long timeout.
    device.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

TEST_F(Session, TooNewAReaderIsRefusedAndLeavesNothingRunning) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    // API version 4 is refused after the line has been opened. One close call and no open handle
    // show the line is shut before DeviceApiToNew leaves the constructor.
    ASSERT_EQ(kelvad_sim_set_api_version("K-1", 4), 0);
    try {
        HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
        FAIL() << "opened";
    } catch (const DeviceApiToNew& e) {
        EXPECT_STREQ(e.what(), "The device is too new for this interface.");
    }
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
    EXPECT_EQ(kelvad_sim_close_calls(), 1);
    EXPECT_EQ(log.count("Init failed, because devices api version is to new (4). closing the device!"), 1);
}

TEST_F(Session, OpensTheFirstOfTwoReadersWithOneSerial) {
    ASSERT_GE(kelvad_sim_attach("kesta", "SAME", 0), 0);
    // Both readers share one serial, and only one handle may end up open.
    ASSERT_GE(kelvad_sim_attach("kesta", "SAME", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "SAME", 0x7a53), OpenMode::Normal);
    EXPECT_TRUE(device.isOpen());
    EXPECT_EQ(kelvad_sim_open_handles(), 1);
}

TEST_F(Session, UnplugFailsPendingRequestsAndClosesOnce) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    {
        HidSerialDevice device(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal);
        // From here on, 0x0310 gets no answer, so the Environment read stays pending until the
        // detach.
        ASSERT_EQ(kelvad_sim_set_no_answer("T-1", 0x0310, 1), 0);
        OutcomeProbe pending;
        device.protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(pending.callback());
        ASSERT_EQ(kelvad_sim_wait_received(0x0310, 1, 5000), 1);
        // Detaching only after the request has been received makes sure it is in flight when the
        // reader is lost. Its callback must then report Aborted.
        ASSERT_EQ(kelvad_sim_detach("T-1"), 0);
        auto outcome = pending.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, rpt::Report::ReturnCode::Aborted);
        EXPECT_TRUE(eventually([&] { return !device.isOpen(); }));

        // Nothing queued afterwards may wait for the lost reader forever.
        OutcomeProbe later;
        // This read is sent after the connection is gone. It must still complete with a non-Ok
        // code instead of hanging, and the earlier callback must not fire a second time.
        device.protocolHandler().requestHandler().getReport<req::Status>()->sendRead(later.callback());
        auto laterOutcome = later.wait();
        ASSERT_TRUE(laterOutcome);
        EXPECT_NE(laterOutcome->code, rpt::Report::ReturnCode::Ok);
        EXPECT_EQ(pending.calls(), 1);
    }
    // The unplug and the destructor together must close the line only once.
    EXPECT_EQ(kelvad_sim_close_calls(), 1);
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

TEST_F(Session, ARequestGivenUpDropsTheConnection) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    auto device = std::make_unique<HidSerialDevice>(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    // Cuts the acknowledgement wait for 0x0310 to 50 ms, so the request is given up quickly.
    device->protocolHandler().setAckTimeout(0x0310, 50ms);
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0310, 1), 0);
    OutcomeProbe probe;
    device->protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, rpt::Report::ReturnCode::Timeout);
    // 0x0310 is received six times in all before the read ends with Timeout.
    EXPECT_EQ(kelvad_sim_received_count(0x0310), 6);
    EXPECT_TRUE(log.waitFor("An error occured in the device communication. code: 32772 message: ", 2000ms));
    EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    // Giving up records 0x8004, logged in decimal as 32772, and drops the connection by itself.
    // The later destructor therefore finishes within 1 s and adds no second close.
    EXPECT_EQ(device->lastErrorCode(), 0x8004);
    EXPECT_TRUE(eventually([] { return kelvad_sim_open_handles() == 0; }));
    const auto start = std::chrono::steady_clock::now();
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(kelvad_sim_close_calls(), 1);
}

TEST_F(Session, OpeningAKestaInItsBootloaderRebootsItOnce) {
    // The reader is attached in its bootloader (flag 1). A Normal opening reboots it once and
    // opens its application.
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 1), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    EXPECT_EQ(kelvad_sim_reboot_count("K-1"), 1);
    EXPECT_FALSE(device.isInBootloader());
    EXPECT_EQ(device.openMode(), OpenMode::Opened);
    EXPECT_EQ(device.device().type, Kesta);
    EXPECT_TRUE(device.isOpen());
}

TEST_F(Session, OpeningForTheBootloaderRebootsARunningReader) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    // Opening in Bootloader mode reboots a running reader once into its bootloader.
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Bootloader);
    EXPECT_EQ(kelvad_sim_reboot_count("K-1"), 1);
    EXPECT_TRUE(device.isInBootloader());
    EXPECT_TRUE(device.isOpen());
}

TEST_F(Session, AReaderThatStaysInItsBootloaderIsOpenedAsItIs) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 1), 0);
    // Its application looks like the bootloader too, so the reboot changes nothing.
    const uint16_t ids[] = {0x0010, 0x0020, 0x0030, 0x0050, 0x0060, 0x0100, 0x0110, 0x0120, 0x0200, 0x0210,
                            0x0220, 0x0300};
    // With only these ids listed, the application cannot be told apart from the bootloader. After
    // its one reboot the device stays in the bootloader, while requestedMode still reports Normal.
    ASSERT_EQ(kelvad_sim_set_capabilities("K-1", 0, ids, std::size(ids)), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    EXPECT_EQ(kelvad_sim_reboot_count("K-1"), 1);
    EXPECT_TRUE(device.isInBootloader());
    EXPECT_EQ(device.requestedMode(), OpenMode::Normal);
}

TEST_F(Session, ClosingDuringAReconnectSearchIsBounded) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    auto device = std::make_unique<HidSerialDevice>(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    // A 60 s reboot delay keeps the reader away, so the reconnect search is still running when the
    // device is destroyed. The destructor must cut that search short, within 2 s.
    ASSERT_EQ(kelvad_sim_set_reboot_delay("K-1", 60000), 0);
    device->protocolHandler().requestHandler().getReport<req::BootloaderReboot>()->reboot();
    ASSERT_TRUE(eventually([] { return kelvad_sim_reboot_count("K-1") == 1; }));
    EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
    // Let the reconnect search begin.
    EXPECT_TRUE(log.waitFor("Waiting for device...", 3000ms));
    const auto start = std::chrono::steady_clock::now();
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(Session, UnplugDuringOpenFailsTheOpening) {
    ASSERT_GE(kelvad_sim_attach("tarvo", "T-1", 0), 0);
    // The reader answers its capability list slowly and is pulled meanwhile.
    ASSERT_EQ(kelvad_sim_set_delay("T-1", 0x0010, 0, 400), 0);
    // Detaches as soon as 0x0010 arrives, which is inside its reply delay. The constructor
    // therefore loses the reader mid-exchange and throws DeviceDisconnected.
    std::jthread unplug([] {
        kelvad_sim_wait_received(0x0010, 1, 5000);
        kelvad_sim_detach("T-1");
    });
    EXPECT_THROW(HidSerialDevice(descriptor(Tarvo, "T-1", 0x7a52), OpenMode::Normal), DeviceDisconnected);
    // Joined before the handle check so the detach has certainly happened.
    unplug.join();
    EXPECT_EQ(kelvad_sim_open_handles(), 0);
}

// What the exit-time close relies on: an opening that is called off ends at
// once wherever it waits, with nothing of it left running and the line closed.
TEST_F(Session, AnOpeningCalledOffEndsWhereverItWaits) {
    // Each search writes this line to the log. The reached predicates wait for the opening's
    // phase: one new search while opens fail, the delayed 0x0010 exchange, or a second search
    // after the reboot out of the bootloader.
    const std::string searching = "Waiting for device...";
    const struct {
        const char* phase;
        int bootloader;
        std::function<void()> arrange;
        // Given the searches begun before the opening.
        std::function<bool(int)> reached;
    } cases[] = {
        {"the search for the reader", 0, [] { kelvad_sim_fail_open("K-1", 1000); },
         [&](int before) { return eventually([&] { return log.count(searching) == before + 1; }); }},
        {"the start-up exchange", 0, [] { kelvad_sim_set_delay("K-1", 0x0010, 0, 5000); },
         [](int) { return kelvad_sim_wait_received(0x0010, 1, 5000) == 1; }},
        {"the search after the reboot out of the bootloader", 1, [] { kelvad_sim_set_reboot_delay("K-1", 60000); },
         [&](int before) { return eventually([&] { return log.count(searching) == before + 2; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        kelvad_sim_reset();
        // Searches are counted from this baseline, so log lines from earlier cases cannot satisfy
        // reached.
        const int searchesBefore = log.count(searching);
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", c.bootloader), 0);
        c.arrange();
        std::stop_source callOff;
        // The stop token goes to the constructor as its last argument. The packaged_task carries
        // whatever the constructor throws into the future.
        std::packaged_task<void()> open([token = callOff.get_token()] {
            HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal, nullptr, {}, token);
        });
        auto opened = open.get_future();
        std::jthread opening(std::move(open));
        ASSERT_TRUE(c.reached(searchesBefore));
        const auto start = std::chrono::steady_clock::now();
        // A stop request must end the opening within 2 s, make it throw and leave no handle open,
        // in every phase.
        callOff.request_stop();
        ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
        EXPECT_ANY_THROW(opened.get());
        EXPECT_EQ(kelvad_sim_open_handles(), 0);
    }
}

TEST_F(Session, AReaderWithNeitherHeartbeatNorDataFieldsIsNotPolled) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    // 0x0040 and 0x0200 are left out of this list, so the reader gets neither a heartbeat nor a
    // field poll.
    const uint16_t ids[] = {0x0010, 0x0020, 0x0050, 0x0060, 0x0300, 0x0310};
    ASSERT_EQ(kelvad_sim_set_capabilities("K-1", 0, ids, std::size(ids)), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    // Over more than a polling period neither stand-in for the heartbeat goes out.
    EXPECT_EQ(kelvad_sim_wait_received(0x0200, 1, 1500), 0);
    EXPECT_EQ(kelvad_sim_received_count(0x0040), 0);
    OutcomeProbe probe;
    device.protocolHandler().requestHandler().getReport<req::Status>()->sendRead(probe.callback());
    // The reader still answers ordinary requests without any keep-alive.
    ASSERT_TRUE(probe.wait());
}

TEST_F(Session, ReportsSplitOverTwoReadsArriveWhole) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    // Every 0x0310 reply arrives in two halves, and the reading side must join them before
    // parsing.
    ASSERT_EQ(kelvad_sim_set_split("K-1", 0x0310, KELVAD_SIM_SPLIT_HALVES), 0);
    ASSERT_EQ(kelvad_sim_set_environment("K-1", -1234, 4500, 1, 2, 3), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    OutcomeProbe probe;
    device.protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->code, rpt::Report::ReturnCode::Ok);
    const auto values = std::any_cast<req::Environment::EnvValues>(outcome->payload);
    // accelerationZ is the last value given to set_environment (3), so it is only right if both
    // halves were joined.
    EXPECT_EQ(values.accelerationZ, 3);
}

// A reply that trails its acknowledgement by less than the fast-polling window
// is picked up by the polls between pauses, one by one for every request.
TEST_F(Session, RepliesTrailingTheirAcknowledgementArriveWhilePollingFast) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    auto* environment = device.protocolHandler().requestHandler().getReport<req::Environment>();
    // Replies trail their acknowledgement by 0 to 15 ms. Each read expects accelerationZ =
    // delayMs*10 + read, for example 152 for the third read at 15 ms, so a stale reply to an
    // earlier request fails the comparison.
    for (int delayMs : {0, 1, 5, 15}) {
        SCOPED_TRACE(delayMs);
        ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0310, 0, delayMs), 0);
        for (int read = 0; read < 3; ++read) {
            ASSERT_EQ(kelvad_sim_set_environment("K-1", 2000, 4500, 1, 2, delayMs * 10 + read), 0);
            OutcomeProbe probe;
            environment->sendRead(probe.callback());
            auto outcome = probe.wait();
            ASSERT_TRUE(outcome);
            ASSERT_EQ(outcome->code, rpt::Report::ReturnCode::Ok);
            EXPECT_EQ(std::any_cast<req::Environment::EnvValues>(outcome->payload).accelerationZ, delayMs * 10 + read);
        }
    }
}
