/*
 * Tests the fixed-layout device reads Environment, Versions, Progress and EspStatus. Each one
 * sends an empty request with its report id and decodes the reply bytes into a result payload. The
 * same decoded values also reach that report's listeners. The readWith helper drives one
 * request/acknowledge/reply round trip and returns the payload cast to the expected type. A reply
 * the engine did not ask for still reaches listeners, and a read the device does not list is
 * refused without sending.
 */
#include "reports/request/environment.h"
#include "reports/request/esp_status.h"
#include "reports/request/progress.h"
#include "reports/request/versions.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

using request::Environment;
using request::EspStatus;
using request::Progress;
using request::Versions;

class DeviceValuesTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        // Declares these report ids as device capabilities so every read here counts as supported.
        loadCapabilities({0x0080, 0x0310, 0x0360, 0x1000});
    }
    // Sends the read, checks its bytes, answers it with `fill` applied to the
    // reply and returns the result of type T.
    template <typename T, typename Send>
    T readWith(uint16_t id, Send send, const std::function<void(RawReport&)>& fill) {
        Outcomes local;
        send(local.callback());
        const RawReport request = sentOne();
        EXPECT_EQ(request.reportId(), id);
        // A read carries no parameters, so bytes 2 to 61 must all be zero.
        for (std::size_t i = 2; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
        acknowledge(request);
        // The reply reuses the request's rq value so the engine matches it to the pending read.
        RawReport reply = makeReport(id, request.rq());
        fill(reply);
        deliver(reply);
        const auto list = local.list();
        EXPECT_EQ(list.size(), 1u);
        // Returns a default T when no outcome arrived, letting the test fail on the expectations
        // instead of crashing in any_cast.
        if (list.empty()) return {};
        EXPECT_EQ(list[0].code, Code::Ok);
        return std::any_cast<T>(list[0].payload);
    }
};

TEST_F(DeviceValuesTest, EnvironmentIsScaledAndSigned) {
    auto& environment = create<Environment>();
    std::vector<std::string> heard;
    environment.temperatureListeners.add([&](float v) { heard.push_back("t " + std::to_string(v)); });
    environment.humidityListeners.add([&](float v) { heard.push_back("h " + std::to_string(v)); });
    environment.accelerationListeners.add([&](int32_t x, int32_t y, int32_t z) {
        heard.push_back("a " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z));
    });
    const auto values = readWith<Environment::EnvValues>(
        0x0310, [&](ResponseCallback cb) { environment.sendRead(std::move(cb)); },
        [](RawReport& r) {
            // Temperature is a signed 16-bit value in hundredths: -2000 decodes to -20.0.
            r.setI16(2, -2000);
            // Humidity is in thousandths: 4512 decodes to 4.512.
            r.setI16(4, 4512);
            // Bytes 6 and 7 together form acceleration X: 0xFFFF read as signed 16-bit is -1.
            r.setU8(6, 0xFF);
            r.setU8(7, 0xFF);
            r.setI16(8, 32767);
            r.setI16(10, -32768);
        });
    EXPECT_FLOAT_EQ(values.temperature, -20.0f);
    EXPECT_FLOAT_EQ(values.humidity, 4.512f);
    EXPECT_EQ(values.accelerationX, -1);
    EXPECT_EQ(values.accelerationY, 32767);
    EXPECT_EQ(values.accelerationZ, -32768);
    // Each listener set fires once per reply, in the order temperature, humidity, acceleration.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].substr(0, 2), "t ");
    EXPECT_EQ(heard[1].substr(0, 2), "h ");
    EXPECT_EQ(heard[2], "a -1 32767 -32768");
}

TEST_F(DeviceValuesTest, VersionsAreCopiedBitForBit) {
    auto& versions = create<Versions>();
    int calls = 0;
    versions.addListener([&](const Versions::VersionsResult& v) { calls += v.sys == 0xFFFFFFFF; });
    const auto result = readWith<Versions::VersionsResult>(
        0x0080, [&](ResponseCallback cb) { versions.sendRead(std::move(cb)); },
        [](RawReport& r) {
            // Six u32 values start at byte 2 in 4-byte steps. The all-ones first value checks that
            // nothing is read as signed.
            r.setU32(2, 0xFFFFFFFF);
            for (uint32_t i = 1; i < 6; ++i) r.setU32(2 + 4 * i, 1000 + i);
        });
    EXPECT_EQ(result.sys, 4294967295u);
    EXPECT_EQ(result.stm, 1001u);
    EXPECT_EQ(result.stmDev, 1002u);
    EXPECT_EQ(result.esp, 1003u);
    EXPECT_EQ(result.espDev, 1004u);
    EXPECT_EQ(result.stmBoot, 1005u);
    // The listener counts a call only when sys arrived as all ones, so 1 means it saw the same
    // decoded result.
    EXPECT_EQ(calls, 1);
}

TEST_F(DeviceValuesTest, ProgressTimeIsUnsigned) {
    auto& progress = create<Progress>();
    std::vector<std::string> heard;
    progress.remainingTimeListeners.add([&](std::chrono::milliseconds ms) { heard.push_back(std::to_string(ms.count())); });
    progress.percentListeners.add([&](uint8_t p) { heard.push_back(std::to_string(p)); });
    const auto result = readWith<Progress::ProgressResult>(
        0x0360, [&](ResponseCallback cb) { progress.sendRead(std::move(cb)); },
        [](RawReport& r) {
            // The remaining time is an unsigned 32-bit count of milliseconds: all ones must stay
            // 4294967295, not -1.
            r.setU32(2, 0xFFFFFFFF);
            r.setU8(6, 87);
        });
    EXPECT_EQ(result.remainingTime.count(), 4294967295);
    EXPECT_EQ(result.percent, 87);
    // Listeners hear the remaining time before the percent.
    EXPECT_EQ(heard, (std::vector<std::string>{"4294967295", "87"}));
}

TEST_F(DeviceValuesTest, EspStatusFieldsAreWidened) {
    auto& esp = create<EspStatus>();
    int calls = 0;
    esp.addListener([&](const EspStatus::EspStatusResult&) { ++calls; });
    const auto result = readWith<EspStatus::EspStatusResult>(
        0x1000, [&](ResponseCallback cb) { esp.sendRead(std::move(cb)); },
        [](RawReport& r) {
            r.setU8(2, 200);
            r.setU8(3, 0xFE);
            // Any nonzero byte here reads as connected to the cloud. The value 2 proves it is not
            // compared with 1.
            r.setU8(4, 2);
            r.setU32(5, 0x80000001);
            r.setU8(9, 0x81);
            r.setU32(10, 0xFFFF0000);
            r.setU8(14, 3);
            // The RSSI byte is signed: 0xC4 decodes to -60.
            r.setU8(15, 0xC4);
            r.setU8(16, 0xFF);
        });
    EXPECT_EQ(result.connectionState, 200);
    EXPECT_EQ(result.lastConnectionError, 254);
    EXPECT_TRUE(result.isConnectedToCloud);
    EXPECT_EQ(result.lastCloudConnectionError, 0x80000001u);
    EXPECT_EQ(result.selfTestStatus, 0x81);
    EXPECT_EQ(result.selfTestErrors, 0xFFFF0000u);
    EXPECT_EQ(result.wifiMode, 3);
    EXPECT_EQ(result.wifiRssi, -60);
    EXPECT_EQ(calls, 1);
}

TEST_F(DeviceValuesTest, AnUnaskedReplyOnlyReachesTheListeners) {
    auto& environment = create<Environment>();
    int calls = 0;
    environment.temperatureListeners.add([&](float) { ++calls; });
    // rq 0x4000 answers no pending request, yet the reply is decoded for listeners and not logged
    // as unhandled.
    deliver(makeReport(0x0310, 0x4000));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Unhandled report received"), 0);
}

TEST_F(DeviceValuesTest, AReadTheDeviceDoesNotListIsRefused) {
    // Clears the capabilities loaded in SetUp so that only 0x0310 is listed.
    engine->requestHandler().getReport<request::SupportedReports>()->reset();
    loadCapabilities({0x0310});
    auto& progress = create<Progress>();
    // 0x0360 is no longer listed, so Progress reports itself unsupported.
    EXPECT_FALSE(progress.isSupported());
    progress.sendRead(outcomes.callback());
    // Nothing is sent, and the callback still receives NotSupported.
    EXPECT_TRUE(stepAndWrite().empty());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::NotSupported);
}

}  // namespace
}  // namespace report_test
