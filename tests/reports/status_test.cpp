/*
 * Tests the generic Status read and its Tarvo and Pelto variants. It covers how each model turns a
 * device error code into an identifier, and how a 0x0300 status reply is decoded into a
 * StatusResult and handed to per-field listeners. It also checks that each decoded reply reaches
 * the engine's error handler. readWith sends the read, acknowledges it and delivers the
 * statusReply in that order, so the reply always answers an acknowledged request.
 */
#include "reports/request/pelto_status.h"
#include "reports/request/status.h"
#include "reports/request/tarvo_status.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

using request::PeltoStatus;
using request::Status;
using request::TarvoStatus;

class StatusTest : public ReportTest {
protected:
    // Loads capability 0x0300, the id that status requests and replies use here. Every error
    // handler call is recorded in errorTexts.
    void SetUp() override {
        ReportTest::SetUp();
        loadCapabilities({0x0300});
        captureErrors();
    }
    // Byte 2 is initialized, byte 3 occupied, byte 4 the error code, bytes 5 to 8 uptime, byte 9
    // measuring and byte 10 boot completed. Byte 9 is 7 rather than 1, and the decode test still
    // expects measuring true, so a nonzero byte other than 1 must read as true.
    static RawReport statusReply(const RawReport& request, uint8_t errorCode) {
        RawReport reply = makeReport(0x0300, request.rq());
        reply.setU8(2, 1);
        reply.setU8(3, 2);
        reply.setU8(4, errorCode);
        reply.setU32(5, 0xFFFFFFF0);
        reply.setU8(9, 7);
        reply.setU8(10, 0);
        return reply;
    }
    // Reads the status once and answers it with the error code.
    Status::StatusResult readWith(Status& status, uint8_t errorCode) {
        Outcomes local;
        status.sendRead(local.callback());
        const RawReport request = sentOne();
        EXPECT_EQ(request.reportId(), 0x0300);
        acknowledge(request);
        deliver(statusReply(request, errorCode));
        const auto list = local.list();
        EXPECT_EQ(list.size(), 1u);
        // Without an outcome there is nothing to cast, so a default StatusResult is returned after
        // the failed expectation instead of std::any_cast throwing.
        if (list.empty()) return {};
        EXPECT_EQ(list[0].code, Code::Ok);
        return std::any_cast<Status::StatusResult>(list[0].payload);
    }
};

// The generic model prints the code as lowercase hex, and Tarvo names codes 1 to 6. Pelto names
// single bits only, with 4, 16 and 64 sharing one identifier. Combined bits such as 3 (1 | 2) or
// 0xC0 (64 | 128) fall back to the unknown identifier, as do Tarvo codes 7 and 255.
TEST_F(StatusTest, ErrorCodesBecomeTheModelsIdentifiers) {
    struct Case {
        int model;  // 0 generic, 1 Tarvo, 2 Pelto
        uint8_t code;
        std::string identifier;
    };
    const std::string unknown = "com.kelvad.devices-UNKNOWN_ERROR";
    const Case cases[] = {
        {0, 0x1F, "errorCode=0x1f"},
        {0, 0xFF, "errorCode=0xff"},
        {1, 1, "com.kelvad.devices-Tarvo-ERROR_CALIB"},
        {1, 2, "com.kelvad.devices-Tarvo-ERROR_AMBIENT"},
        {1, 3, "com.kelvad.devices-Tarvo-ERROR_USB"},
        {1, 4, "com.kelvad.devices-Tarvo-ERROR_HARDWARE"},
        {1, 5, "com.kelvad.devices-Tarvo-ERROR_TEMPERATURE"},
        {1, 6, "com.kelvad.devices-Tarvo-ERROR_NO_MEASUREMENTUNIT"},
        {1, 7, unknown},
        {1, 255, unknown},
        {2, 1, "com.kelvad.devices-Pelto-AMBIENT_LIGHT_ERROR"},
        {2, 2, "com.kelvad.devices-Pelto-MIN_LIGHT_ERROR"},
        {2, 4, "com.kelvad.devices-Pelto-UNRECOVERABLE_ERROR"},
        {2, 8, "com.kelvad.devices-Pelto-HARDWARE_ERROR"},
        {2, 16, "com.kelvad.devices-Pelto-UNRECOVERABLE_ERROR"},
        {2, 32, "com.kelvad.devices-Pelto-TIMEOUT_ERROR"},
        {2, 64, "com.kelvad.devices-Pelto-UNRECOVERABLE_ERROR"},
        {2, 128, "com.kelvad.devices-Pelto-NOISE_LIMIT_ERROR"},
        {2, 3, unknown},
        {2, 0xC0, unknown},
    };
    Status generic(*engine);
    TarvoStatus tarvo(*engine);
    PeltoStatus pelto(*engine);
    // The lookups go through Status pointers, so getting the variant identifiers shows that
    // errorString is resolved by the object's own model.
    Status* models[] = {&generic, &tarvo, &pelto};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier + " " + std::to_string(c.code));
        EXPECT_EQ(models[c.model]->errorString(c.code), c.identifier);
    }
}

TEST_F(StatusTest, EveryReplyReportsTheDevicesErrorOrItsAbsence) {
    auto& status = create<TarvoStatus>();
    EXPECT_EQ(status.errorString(3), "com.kelvad.devices-Tarvo-ERROR_USB") << "registered as a Status, still a Tarvo";
    // Each reply calls the error handler once. A nonzero code gives 0x8001 with the model's
    // identifier, and a code of 0 gives 0 with an empty text.
    readWith(status, 3);
    readWith(status, 0);
    readWith(status, 7);
    using Error = std::pair<int, std::string>;
    EXPECT_EQ(errorTexts, (std::vector<Error>{{0x8001, "com.kelvad.devices-Tarvo-ERROR_USB"},
                                              {0, ""},
                                              {0x8001, "com.kelvad.devices-UNKNOWN_ERROR"}}));
}

TEST_F(StatusTest, TheReplyIsDecodedAndHandedToTheListeners) {
    auto& status = create<Status>();
    std::vector<std::string> heard;
    status.initializedListeners.add([&](bool v) { heard.push_back("init " + std::to_string(v)); });
    status.occupiedListeners.add([&](uint8_t v) { heard.push_back("occupied " + std::to_string(v)); });
    status.errorCodeListeners.add([&](uint8_t v) { heard.push_back("error " + std::to_string(v)); });
    status.uptimeListeners.add([&](uint32_t v) { heard.push_back("uptime " + std::to_string(v)); });
    status.measuringListeners.add([&](bool v) { heard.push_back("measuring " + std::to_string(v)); });
    status.bootCompletedListeners.add([&](bool v) { heard.push_back("boot " + std::to_string(v)); });
    const auto result = readWith(status, 0x1F);
    EXPECT_TRUE(result.initialized);
    EXPECT_EQ(result.occupied, 2);
    EXPECT_EQ(result.errorCode, 0x1F);
    EXPECT_EQ(result.uptime, 0xFFFFFFF0u);
    EXPECT_TRUE(result.measuring);
    EXPECT_FALSE(result.bootCompleted);
    // Each listener is called once, in the order of the reply's fields; 0xFFFFFFF0 is 4294967280
    // as an unsigned uptime.
    EXPECT_EQ(heard, (std::vector<std::string>{"init 1", "occupied 2", "error 31", "uptime 4294967280",
                                               "measuring 1", "boot 0"}));
    ASSERT_EQ(errorTexts.size(), 1u);
    EXPECT_EQ(errorTexts[0], (std::pair<int, std::string>{0x8001, "errorCode=0x1f"}));
}

TEST_F(StatusTest, AnUnaskedReplyStillReportsAndTellsTheListeners) {
    auto& status = create<PeltoStatus>();
    int calls = 0;
    status.errorCodeListeners.add([&](uint8_t) { ++calls; });
    // rq 0x4000 matches no read, yet the reply is still decoded, reaches the error code listeners
    // and the error handler (16 is a Pelto unrecoverable bit), and is not logged as unhandled.
    deliver(statusReply(makeReport(0, 0x4000), 16));
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(errorTexts.size(), 1u);
    EXPECT_EQ(errorTexts[0].second, "com.kelvad.devices-Pelto-UNRECOVERABLE_ERROR");
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Unhandled report received"), 0);
}

TEST_F(StatusTest, ADelayedReadWaitsItsTime) {
    auto& status = create<Status>();
    // With a 60 ms delay the first step writes nothing. runUntil keeps stepping until the read is
    // written, and the elapsed time must be at least the delay.
    const auto start = std::chrono::steady_clock::now();
    status.sendRead(outcomes.callback(), 60ms);
    EXPECT_TRUE(stepAndWrite().empty());
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return !out.empty(); }, out));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(out[0].reportId(), 0x0300);
}

TEST_F(StatusTest, AFailedRequestReachesTheCallerWithoutAResult) {
    auto& status = create<Status>();
    status.sendRead(outcomes.callback());
    // The device refuses with acknowledgement code 4, so the caller gets DeviceError4 with no
    // payload. No reply is decoded, so the error handler is never called.
    acknowledge(sentOne(), 4);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::DeviceError4);
    EXPECT_TRUE(payloadEmpty(list[0]));
    EXPECT_TRUE(errorTexts.empty());
}

}  // namespace
}  // namespace report_test
