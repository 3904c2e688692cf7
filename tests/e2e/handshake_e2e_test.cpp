// The start-up handshake of a session against simulated readers that differ
// in protocol version, capability list and request-queue depth.
#include <algorithm>
#include <map>

#include "reports/request/environment.h"
#include "reports/request/status.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;

using HandshakeE2E = E2ETest;

// The reports the handshake wrote, in order: 0x0010, 0x0050 and the depth read.
std::vector<uint16_t> handshakeReports(size_t upTo) {
    std::vector<uint16_t> ids;
    for (const auto& t : traffic()) {
        if (ids.size() == upTo) break;
        if (!t.toDevice()) continue;
        const uint16_t id = t.reportId();
        if (id == 0x0010 || id == 0x0050 || (id == 0x0200 && t.u16(2) == 7)) ids.push_back(id);
    }
    return ids;
}

std::optional<Outcome> readStatus(HidSerialDevice& device) {
    OutcomeProbe probe;
    device.protocolHandler().requestHandler().getReport<req::Status>()->sendRead(probe.callback());
    return probe.wait();
}

TEST_F(HandshakeE2E, SettlesTheProtocolVersionTheReaderReports) {
    const struct {
        int simVersion;  // 0: the reader does not list 0x0050
        int expectedVersion;
        std::vector<uint16_t> handshake;
    } cases[] = {
        {0, 1, {0x0010, 0x0200}},
        {1, 1, {0x0010, 0x0050, 0x0200}},
        {2, 2, {0x0010, 0x0050, 0x0200}},
        {3, 3, {0x0010, 0x0050, 0x0200}},
    };
    std::map<int, int> versionLines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.simVersion);
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        ASSERT_EQ(kelvad_sim_set_api_version("K-1", c.simVersion), 0);
        auto device = open("kesta", "K-1");
        EXPECT_EQ(device->protocolHandler().deviceApiVersion(), c.expectedVersion);
        EXPECT_EQ(device->protocolHandler().isReportSupported(0x0050), c.simVersion != 0);
        // The depth read is queued as the handshake ends; it is written a moment later.
        EXPECT_TRUE(eventually([&] { return handshakeReports(c.handshake.size()) == c.handshake; }))
            << ::testing::PrintToString(handshakeReports(c.handshake.size()));
        EXPECT_EQ(kelvad_sim_received_count(0x0050), c.simVersion != 0 ? 1 : 0);
        if (c.simVersion != 0) {
            EXPECT_EQ(log.count("Device api version: " + std::to_string(c.simVersion)), ++versionLines[c.simVersion]);
        }
        auto status = readStatus(*device);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, Code::Ok);
    }
}

TEST_F(HandshakeE2E, LearnsTheRequestQueueDepth) {
    const struct {
        uint32_t field7;
        int version;
        std::optional<int32_t> least;  // empty: the depth stays unknown
        int32_t most;
    } cases[] = {
        {1, 2, std::nullopt, 0}, {2, 2, 1, 1}, {200, 2, 128, 128},
        // Protocol version 3 spends the depth as reports go out.
        {1, 3, std::nullopt, 0}, {2, 3, 0, 1}, {200, 3, 100, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.field7 << " version " << c.version);
        kelvad_sim_reset();
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        ASSERT_EQ(kelvad_sim_set_api_version("K-1", c.version), 0);
        ASSERT_EQ(kelvad_sim_set_field_u32("K-1", 7, "requestQueueDepth", c.field7, KELVAD_SIM_READABLE), 0);
        auto device = open("kesta", "K-1");
        auto& engine = device->protocolHandler().privateImpl();
        // The depth read follows the handshake; its answer arrives a moment later.
        ASSERT_TRUE(eventually([] {
            for (const auto& t : traffic(KELVAD_SIM_FROM_DEVICE, 0x0200))
                if (t.u16(2) == 7) return true;
            return false;
        }));
        // Whatever the depth, requests keep flowing; once they are answered the
        // depth answer that came before them has been taken too.
        std::vector<OutcomeProbe> probes(4);
        for (auto& probe : probes)
            device->protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(probe.callback());
        for (auto& probe : probes) {
            auto outcome = probe.wait();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->code, Code::Ok);
        }
        if (!c.least) {
            EXPECT_FALSE(engine.queueDepth());
        } else {
            ASSERT_TRUE(eventually([&] { return engine.queueDepth().has_value(); }));
            EXPECT_GE(*engine.queueDepth(), *c.least);
            EXPECT_LE(*engine.queueDepth(), c.most);
        }
    }
}

// Without the data-field read the depth stays unknown: one request at a time.
TEST_F(HandshakeE2E, AReaderWithoutDataFieldReadsIsUsedOneRequestAtATime) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    const uint16_t ids[] = {0x0010, 0x0020, 0x0030, 0x0040, 0x0050, 0x0060, 0x0080, 0x0100, 0x0300, 0x0310};
    ASSERT_EQ(kelvad_sim_set_capabilities("K-1", 0, ids, std::size(ids)), 0);
    auto device = open("kesta", "K-1");
    EXPECT_EQ(device->protocolHandler().deviceApiVersion(), 3);
    EXPECT_FALSE(device->protocolHandler().privateImpl().queueDepth());
    ASSERT_EQ(kelvad_sim_set_delay("K-1", 0x0310, 0, 60), 0);
    const size_t mark = kelvad_sim_traffic_count();
    std::vector<OutcomeProbe> probes(4);
    for (auto& probe : probes)
        device->protocolHandler().requestHandler().getReport<req::Environment>()->sendRead(probe.callback());
    for (auto& probe : probes) {
        auto outcome = probe.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
    }
    int outstanding = 0;
    for (const auto& t : traffic(mark)) {
        if (t.reportId() != 0x0310) continue;
        outstanding += t.toDevice() ? 1 : -1;
        EXPECT_LE(outstanding, 1);
    }
    EXPECT_EQ(kelvad_sim_received_count(0x0200), 0);
    // Every report that goes out tries the depth read again, and it is refused each time.
    EXPECT_GE(log.count("Sadly the requested report is not supported by the device. Requested reportid: 0x200"), 4);
}

TEST_F(HandshakeE2E, ACapabilityListOfSeveralPagesIsJoined) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    std::vector<uint16_t> ids = {0x0010, 0x0020, 0x0030, 0x0040, 0x0050, 0x0060, 0x0080,
                                 0x0100, 0x0200, 0x0210, 0x0220, 0x0300, 0x0310};
    for (uint16_t extra = 0x0700; extra < 0x0730; ++extra) ids.push_back(extra);  // 61 ids: three pages
    ASSERT_EQ(kelvad_sim_set_capabilities("K-1", 0, ids.data(), ids.size()), 0);
    auto device = open("kesta", "K-1");
    const auto pages = traffic(KELVAD_SIM_FROM_DEVICE, 0x0010);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].data[2], i);
        EXPECT_EQ(pages[i].data[3], 3);
    }
    for (uint16_t id : ids) EXPECT_TRUE(device->protocolHandler().isReportSupported(id)) << id;
    EXPECT_FALSE(device->protocolHandler().isReportSupported(0x0360));
    EXPECT_EQ(log.count("Device capability report (page 3 of 3)"), 1);
    EXPECT_EQ(readStatus(*device)->code, Code::Ok);
}

}  // namespace
}  // namespace kelvad_e2e
