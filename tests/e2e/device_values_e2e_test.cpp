// Status, value reads, heartbeat and LED bar through a session against
// simulated readers: what the reader sends is decoded exactly, and what the
// host sends arrives byte for byte.
#include "reports/request/environment.h"
#include "reports/request/esp_status.h"
#include "reports/request/heartbeat.h"
#include "reports/request/led_bar_effects.h"
#include "reports/request/pelto_status.h"
#include "reports/request/progress.h"
#include "reports/request/status.h"
#include "reports/request/tarvo_status.h"
#include "reports/request/versions.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;

// Fixture for reading decoded values from a simulated reader through an opened HidSerialDevice.
class DeviceValuesE2E : public E2ETest {
protected:
    // Looks up the handler's report of type R, starts one read with the extra arguments passed on
    // to sendRead, and blocks on the probe until its callback has run. A missing report records a
    // failure and returns nullopt rather than dereferencing null, so callers only need ASSERT_TRUE
    // on the result.
    template <typename R, typename... Args>
    std::optional<Outcome> readWith(HidSerialDevice& device, Args... args) {
        OutcomeProbe probe;
        auto* report = device.protocolHandler().requestHandler().getReport<R>();
        EXPECT_NE(report, nullptr);
        if (!report) return std::nullopt;
        report->sendRead(probe.callback(), args...);
        return probe.wait();
    }
};

// Each case must find the model's own Status subclass, or neither subclass for a Kesta. The error
// code must show up in the decoded result and as the device's last error, named by model. Codes
// without a model name (7 on a Tarvo, 3 on a Pelto) fall back to the generic unknown-error
// identifier, and a Kesta reports the raw code in hex.
TEST_F(DeviceValuesE2E, StatusNamesTheReadersErrorByModel) {
    const struct {
        const char* model;
        int errorCode;
        const char* identifier;
    } cases[] = {
        {"tarvo", 3, "com.kelvad.devices-Tarvo-ERROR_USB"},
        {"tarvo", 6, "com.kelvad.devices-Tarvo-ERROR_NO_MEASUREMENTUNIT"},
        {"tarvo", 7, "com.kelvad.devices-UNKNOWN_ERROR"},
        {"pelto", 16, "com.kelvad.devices-Pelto-UNRECOVERABLE_ERROR"},
        {"pelto", 128, "com.kelvad.devices-Pelto-NOISE_LIMIT_ERROR"},
        {"pelto", 3, "com.kelvad.devices-UNKNOWN_ERROR"},
        {"kesta", 0x1f, "errorCode=0x1f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << " " << c.errorCode);
        // The simulator is reset before each case, so every case can attach serial R-1 again as a
        // fresh reader.
        kelvad_sim_reset();
        auto device = attachAndOpen(c.model, "R-1");
        auto* status = device->protocolHandler().requestHandler().getReport<req::Status>();
        ASSERT_NE(status, nullptr);
        const std::string model = c.model;
        EXPECT_EQ(dynamic_cast<req::TarvoStatus*>(status) != nullptr, model == "tarvo");
        EXPECT_EQ(dynamic_cast<req::PeltoStatus*>(status) != nullptr, model == "pelto");

        const std::string errorLine =
            std::string("An error occured in the device communication. code: 32769 message: ") + c.identifier;
        // The count is taken before the read because the unknown-error line is the same for the
        // Tarvo and Pelto cases. Only this case's single new line may be counted.
        const int errorLines = log.count(errorLine);
        // The arguments must come back as the values checked below: initialized, occupied 2, the
        // case's error code, measuring, and boot completed.
        ASSERT_EQ(kelvad_sim_set_status("R-1", 1, 2, c.errorCode, 1, 1), 0);
        ASSERT_EQ(kelvad_sim_set_uptime("R-1", 123456), 0);
        auto outcome = readWith<req::Status>(*device);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const auto* result = payloadAs<req::Status::StatusResult>(outcome);
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(result->initialized);
        EXPECT_EQ(result->occupied, 2);
        EXPECT_EQ(result->errorCode, c.errorCode);
        EXPECT_EQ(result->uptime, 123456u);
        EXPECT_TRUE(result->measuring);
        EXPECT_TRUE(result->bootCompleted);
        // 0x8001 is 32769, the same code that appears in the logged error line.
        EXPECT_EQ(device->lastErrorCode(), 0x8001);
        EXPECT_EQ(device->lastErrorMessage(), c.identifier);
        EXPECT_EQ(log.count(errorLine), errorLines + 1);
        // A device error is not a lost connection.
        EXPECT_TRUE(device->isOpen());

        // The next reply without an error clears it.
        ASSERT_EQ(kelvad_sim_set_status("R-1", 1, 0, 0, 0, 1), 0);
        // This reply also zeroes occupied and measuring, but only the cleared error state is
        // checked.
        outcome = readWith<req::Status>(*device);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
        EXPECT_EQ(device->lastErrorCode(), 0);
        EXPECT_EQ(device->lastErrorMessage(), "");
    }
}

// Raw values sit at the edges of their fields. Temperature -2000 must decode to -20.0 (divided by
// 100) and humidity 4512 to 4.512 (divided by 1000). The accelerations stay raw signed 16-bit
// values, including -1, 32767 and -32768.
TEST_F(DeviceValuesE2E, ValuesAreDecodedWithTheirScaleAndSign) {
    auto device = attachAndOpen("kesta", "K-1");
    ASSERT_EQ(kelvad_sim_set_environment("K-1", -2000, 4512, -1, 32767, -32768), 0);
    // A system version of 0xFFFFFFFF must come back as 4294967295, so it must not be treated as
    // signed.
    ASSERT_EQ(kelvad_sim_set_versions("K-1", 0xFFFFFFFF, 10400, 0, 20100, 7, 10100), 0);
    // A remaining time of 0xFFFFFFFF must give a count of 4294967295, with no sign extension into
    // the 64-bit duration.
    ASSERT_EQ(kelvad_sim_set_progress("K-1", 0xFFFFFFFF, 100), 0);
    // 0x80000001 has its top bit set, so the cloud error must stay unsigned, while an RSSI of -60
    // must stay negative.
    ASSERT_EQ(kelvad_sim_set_esp_status("K-1", 3, 5, 2, 0x80000001, 1, 0x5, 2, -60), 0);

    auto env = readWith<req::Environment>(*device);
    ASSERT_TRUE(env);
    ASSERT_EQ(env->code, Code::Ok);
    const auto* e = payloadAs<req::Environment::EnvValues>(env);
    ASSERT_NE(e, nullptr);
    EXPECT_FLOAT_EQ(e->temperature, -20.0f);
    EXPECT_FLOAT_EQ(e->humidity, 4.512f);
    EXPECT_EQ(e->accelerationX, -1);
    EXPECT_EQ(e->accelerationY, 32767);
    EXPECT_EQ(e->accelerationZ, -32768);

    auto versions = readWith<req::Versions>(*device);
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->code, Code::Ok);
    const auto* v = payloadAs<req::Versions::VersionsResult>(versions);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->sys, 4294967295u);
    EXPECT_EQ(v->stm, 10400u);
    EXPECT_EQ(v->stmDev, 0u);
    EXPECT_EQ(v->esp, 20100u);
    EXPECT_EQ(v->espDev, 7u);
    EXPECT_EQ(v->stmBoot, 10100u);

    auto progress = readWith<req::Progress>(*device);
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->code, Code::Ok);
    const auto* p = payloadAs<req::Progress::ProgressResult>(progress);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->remainingTime.count(), 4294967295LL);
    EXPECT_EQ(p->percent, 100);

    // The EspStatus read takes an extra milliseconds argument, which readWith forwards; here it is
    // 0.
    auto esp = readWith<req::EspStatus>(*device, std::chrono::milliseconds(0));
    ASSERT_TRUE(esp);
    ASSERT_EQ(esp->code, Code::Ok);
    const auto* s = payloadAs<req::EspStatus::EspStatusResult>(esp);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->connectionState, 3);
    EXPECT_EQ(s->lastConnectionError, 5);
    EXPECT_TRUE(s->isConnectedToCloud);
    EXPECT_EQ(s->lastCloudConnectionError, 0x80000001u);
    EXPECT_EQ(s->selfTestStatus, 1);
    EXPECT_EQ(s->selfTestErrors, 5u);
    EXPECT_EQ(s->wifiMode, 2);
    EXPECT_EQ(s->wifiRssi, -60);
}

// On a model without the report, the read must fail with NotSupported before anything is written.
// The simulator's count of received 0x1000 reports stays unchanged, and exactly one log line names
// the report id.
TEST_F(DeviceValuesE2E, AReaderWithoutTheReportRefusesItsRead) {
    // A Pelto has no network module.
    auto device = attachAndOpen("pelto", "P-1");
    const int sent = kelvad_sim_received_count(0x1000);
    auto esp = readWith<req::EspStatus>(*device, std::chrono::milliseconds(0));
    ASSERT_TRUE(esp);
    EXPECT_EQ(esp->code, Code::NotSupported);
    EXPECT_EQ(kelvad_sim_received_count(0x1000), sent);
    EXPECT_EQ(log.count("Sadly the requested report is not supported by the device. Requested reportid: 0x1000"), 1);
}

// The last report of an id written to the reader after the mark.
std::optional<Traffic> lastSent(uint16_t reportId, size_t mark) {
    auto sent = traffic(KELVAD_SIM_TO_DEVICE, reportId, mark);
    // Returning nullopt on no match lets the caller fail on ASSERT_TRUE instead of reading past an
    // empty vector.
    if (sent.empty()) return std::nullopt;
    return sent.back();
}

// Sends the heartbeat with false and then true, and checks the exact bytes the reader got for each
// value.
TEST_F(DeviceValuesE2E, HeartbeatBytesAsTheReaderReceivesThem) {
    auto device = attachAndOpen("tarvo", "T-1");
    auto* heartbeat = device->protocolHandler().requestHandler().getReport<req::Heartbeat>();
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        // The mark is taken before each send, so only this iteration's writes are searched.
        const size_t mark = kelvad_sim_traffic_count();
        OutcomeProbe probe;
        heartbeat->send(enabled, probe.callback());
        auto outcome = probe.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
        // The session's own keep-alive sends 1 as well; ours is the one with our value.
        std::optional<Traffic> ours;
        for (auto& t : traffic(KELVAD_SIM_TO_DEVICE, 0x0040, mark))
            if (t.data[2] == (enabled ? 1 : 0)) ours = t;
        ASSERT_TRUE(ours);
        // Bytes 3 to 61 must be zero; bytes 62 and 63 hold the rq word.
        for (size_t i = 3; i < 62; ++i) EXPECT_EQ(ours->data[i], 0) << i;
        // The two top bits of the rq word must be 01.
        EXPECT_EQ(ours->rq() & 0xC000, 0x4000);
    }
}

TEST_F(DeviceValuesE2E, LedBarEffectBytesAsTheReaderReceivesThem) {
    auto device = attachAndOpen("tarvo", "T-1");
    auto* led = device->protocolHandler().requestHandler().getReport<req::LedBarEffects>();
    // Bytes 0 and 1 are the report id 0x0351 in little-endian order. Then come effect, red, green,
    // blue, state and flags, one byte each, and then the duration as four little-endian bytes:
    // 60000 is 0xEA60, which gives 60 EA 00 00. In the third case, 0x102 keeps 0x02 and 0x12345678
    // becomes 78 56 34 12.
    const struct {
        int effect;
        req::LedBarEffects::Color color;
        int state;
        int flags;
        int durationMs;
        std::vector<uint8_t> bytes;  // 0 to 11; the rest up to the message field is zero
    } cases[] = {
        {1, {255, 242, 0}, 128, 0x16, 60000, {0x51, 0x03, 0x01, 0xFF, 0xF2, 0x00, 0x80, 0x16, 0x60, 0xEA, 0x00, 0x00}},
        {1, {255, 242, 0}, 255, 0x16, 0, {0x51, 0x03, 0x01, 0xFF, 0xF2, 0x00, 0xFF, 0x16, 0x00, 0x00, 0x00, 0x00}},
        // Each value is cut to the width of its field.
        {0x102, {1, 2, 3}, 0x1AB, 0x1CD, 0x12345678,
         {0x51, 0x03, 0x02, 0x01, 0x02, 0x03, 0xAB, 0xCD, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const size_t mark = kelvad_sim_traffic_count();
        OutcomeProbe probe;
        led->sendEffect(c.effect, c.color, c.state, c.flags, c.durationMs, probe.callback());
        auto outcome = probe.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
        // Takes the newest 0x0351 report written since this case's mark.
        auto sent = lastSent(0x0351, mark);
        ASSERT_TRUE(sent);
        EXPECT_EQ(std::vector<uint8_t>(sent->data.begin(), sent->data.begin() + 12), c.bytes);
        // Everything from byte 12 up to the rq word at 62 must be zero.
        for (size_t i = 12; i < 62; ++i) EXPECT_EQ(sent->data[i], 0) << i;
    }
}

}  // namespace
}  // namespace kelvad_e2e
