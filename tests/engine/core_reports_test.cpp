/*
 * Engine tests of the built-in reports: which reports count as supported for a capability list,
 * how capability pages, the API version reply and bulk log chunks are read, and the exact bytes
 * the heartbeat, LED bar effect and acknowledgement reports carry. The helpers page and chunk
 * build the incoming reports by byte offset. The tests call handle directly or feed reports
 * through the engine and step it.
 */
#include "tests/engine/engine_fixture.h"

#include "protocol/api_version.h"
#include "protocol/bulk_data_log.h"
#include "protocol/request_acknowledge.h"
#include "protocol/response_acknowledge.h"
#include "reports/request/heartbeat.h"
#include "reports/request/led_bar_effects.h"

namespace engine_test {
namespace {

// Capability page 0x0010 with rq 0x4000: page number at byte 2, page count at byte 3, and slot n's
// id at byte 4+2n. Slot 28 lands at bytes 60 and 61, the last pair inside the 62 bytes the reports
// use.
RawReport page(uint8_t number, uint8_t count, std::vector<std::pair<int, uint16_t>> slots) {
    RawReport report = makeReport(0x0010, 0x4000);
    report.setU8(2, number);
    report.setU8(3, count);
    for (auto [slot, id] : slots) report.setU16(4 + 2 * slot, id);
    return report;
}

// Bulk log chunk 0x0030: offset at byte 2, total text length at byte 6, and bytes 10 to 61 filled,
// so each chunk carries 52 bytes of text.
RawReport chunk(uint32_t offset, uint32_t length, char fill) {
    RawReport report = makeReport(0x0030);
    report.setU32(2, offset);
    report.setU32(6, length);
    for (int i = 10; i < 62; ++i) report.setU8(i, static_cast<uint8_t>(fill));
    return report;
}

TEST_F(EngineTest, SupportFollowsTheCapabilityList) {
    d().setInitialized(true);
    auto& always = addTest("Always", 0x0010, std::nullopt);  // built with an id the engine always sends
    EXPECT_FALSE(always.isSupported()) << "the list is still empty";
    auto& ack = *engine->requestHandler().getReport<request::Acknowledge>();
    EXPECT_TRUE(ack.isSupported()) << "needs no report id";

    struct Pair : request::RequestReport {
        explicit Pair(ProtocolHandler& h) : RequestReport(h, {0x0200, 0x0210}) {}
        HandleResult handle(const RawReport&) override { return {}; }
    };
    // Pair needs both of its ids listed, so the first list with only 0x0200 leaves it unsupported.
    auto pair = std::make_shared<Pair>(*engine);
    engine->requestHandler().addReport(pair, "Pair");
    std::vector<bool> changes;
    pair->supportListeners.push_back([&](bool value) { changes.push_back(value); });
    loadCapabilities({0x0200});
    EXPECT_FALSE(pair->isSupported());
    loadCapabilities({0x0200, 0x0210});
    EXPECT_TRUE(pair->isSupported());
    loadCapabilities({0x0200, 0x0210});
    EXPECT_EQ(changes, std::vector<bool>{true}) << "the same list again calls no listener";
    EXPECT_TRUE(ack.isSupported());
}

TEST_F(EngineTest, RefusedReportLeavesNoCapabilityListenerBehind) {
    d().setInitialized(true);
    create<request::Heartbeat>();
    {
        // A second Heartbeat of a type already added is refused: addReport returns the one kept,
        // and the refused object is destroyed at the closing brace.
        auto refused = std::make_shared<request::Heartbeat>(*engine);
        auto kept = engine->requestHandler().addReport(refused, "Heartbeat");
        EXPECT_NE(kept.get(), refused.get());
    }  // the refused object is gone here
    // Loading capabilities after the refused object is gone must not call a listener it
    // registered.
    EXPECT_NO_FATAL_FAILURE(loadCapabilities({0x0040}));
    EXPECT_TRUE(engine->requestHandler().getReport<request::Heartbeat>()->isSupported());
}

TEST_F(EngineTest, TimeoutsSetInSecondsAreStoredInMilliseconds) {
    auto& report = addTest("Env", 0x0500, 0x0500);
    report.setAckTimeout(0x0500, std::chrono::seconds(3));
    report.setDataTimeout(0x0501, std::chrono::seconds(20));
    EXPECT_EQ(engine->requestInfo().ackTimeout(0x0500), 3000ms);
    EXPECT_EQ(engine->requestInfo().dataTimeout(0x0501), 20000ms);
    // 0x0501 was given only a data timeout, so its acknowledgement timeout is the 5000 ms default.
    EXPECT_EQ(engine->requestInfo().ackTimeout(0x0501), 5000ms);
}

TEST_F(EngineTest, CapabilityPagesAreCollected) {
    auto& supported = *engine->requestHandler().getReport<request::SupportedReports>();
    std::vector<std::vector<uint16_t>> told;
    supported.addListener([&](const std::vector<uint16_t>& ids) { told.push_back(ids); });
    // Pages count only for a capability read that waits for them.
    supported.read();
    auto sent = stepAndWrite();
    ASSERT_EQ(sent.size(), 1u);
    feed(ackOf(sent[0]));
    step();
    // The read is acknowledged but still pending, waiting for its pages; only then do the pages
    // below count.
    ASSERT_EQ(engine->requestInfo().size(), 1u);

    EXPECT_EQ(supported.handle(page(0, 2, {{0, 0x0310}, {3, 0x0320}})).state, HandleMore);
    EXPECT_TRUE(told.empty());
    // Page 1 of 2 completes the read and returns the ids of both pages in page order.
    auto result = supported.handle(page(1, 2, {{4, 0x0330}, {28, 0x0340}}));
    EXPECT_EQ(result.state, HandleComplete);
    const std::vector<uint16_t> all{0x0310, 0x0320, 0x0330, 0x0340};
    EXPECT_EQ(std::any_cast<std::vector<unsigned short>>(result.payload), all);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], all);

    // The device answering again (a read sent again after a timeout) does not duplicate ids.
    supported.handle(page(0, 2, {{0, 0x0310}, {3, 0x0320}}));
    supported.handle(page(1, 2, {{4, 0x0330}, {28, 0x0340}}));
    EXPECT_EQ(supported.reportIds(), all);

    // A page count of 0 completes at once and replaces the whole list with that page's ids.
    EXPECT_EQ(supported.handle(page(0, 0, {{0, 0x0050}})).state, HandleComplete) << "zero pages complete at once";
    EXPECT_EQ(supported.reportIds(), std::vector<uint16_t>{0x0050});
    supported.reset();
    EXPECT_TRUE(supported.reportIds().empty());
    // reset empties the list and tells the listeners with an empty list.
    EXPECT_TRUE(told.back().empty());
}

// A capability page that no capability read waits for (page 1 of 1, with no
// ids or with bootloader ids) changes nothing: not the list, not the
// listeners, not which requests go out; it is logged at Debug and not
// answered as unhandled.
TEST_F(EngineTest, StrayCapabilityPageChangesNothing) {
    const struct {
        const char* name;
        std::vector<std::pair<int, uint16_t>> slots;
    } cases[] = {{"empty page", {}}, {"bootloader ids", {{0, 0x0110}, {1, 0x0120}}}};
    const std::vector<uint16_t> listed{0x0310, 0x0040};
    for (const auto& c : cases) {
        for (const int apiVersion : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", protocol " + std::to_string(apiVersion));
            // Each of the four runs starts from a new engine, so the list, listeners and log
            // counts of one case do not carry into the next.
            makeEngine(false);
            d().setInitialized(true);
            loadCapabilities(listed);
            d().applyDeviceApiVersion(apiVersion);
            d().setQueueDepth(10);
            auto& supported = *engine->requestHandler().getReport<request::SupportedReports>();
            std::vector<std::vector<uint16_t>> told;
            engine->addSupportedReportsListener([&](const std::vector<uint16_t>& ids) { told.push_back(ids); });
            auto& env = addTest("Env", 0x0310, std::nullopt);
            ASSERT_TRUE(env.isSupported());
            const int debugBefore = logs.countContaining(HidLogLevel::Debug, "no capability read waits for it");

            // Page 0 of 1 while no capability read is pending: a complete list by its counts, yet
            // it must be ignored.
            feed(page(0, 1, c.slots));
            EXPECT_TRUE(stepAndWrite().empty()) << "taken, not acknowledged as unhandled";
            EXPECT_EQ(supported.reportIds(), listed);
            EXPECT_TRUE(told.empty());
            EXPECT_TRUE(env.isSupported());
            EXPECT_EQ(logs.countContaining(HidLogLevel::Debug, "no capability read waits for it"), debugBefore + 1);
            EXPECT_EQ(logs.countContaining("Unhandled report received"), 0);

            Outcomes local;
            env.send(local.callback());
            auto out = stepAndWrite();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].reportId(), 0x0310);
            feed(ackOf(out[0]));
            step();
            ASSERT_EQ(local.size(), 1u);
            EXPECT_EQ(local.list()[0].code, Code::Ok);
        }
    }
}

TEST_F(EngineTest, ApiVersionReplyCarriesTheVersion) {
    auto& api = *engine->requestHandler().getReport<request::ApiVersion>();
    unsigned heard = 0;
    api.listeners.push_back([&](unsigned v) { heard = v; });
    RawReport reply = makeReport(0x0050, 0x4000);
    reply.setU32(2, 3);
    auto result = api.handle(reply);
    EXPECT_EQ(result.state, HandleComplete);
    EXPECT_EQ(std::any_cast<unsigned int>(result.payload), 3u);
    EXPECT_EQ(heard, 3u);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Info, "Device api version: 3"), 1);
}

TEST_F(EngineTest, AcknowledgementTexts) {
    const std::string sixty(60, 'x');
    // Sixty characters do not fit: the text starts at byte 6 and keeps 55 characters, so byte 61
    // stays 0 as a terminator.
    RawReport ack = response::Acknowledge::build(makeReport(0x0070, 0x8001), 1, sixty);
    EXPECT_EQ(ack.text(6, 56), std::string(55, 'x'));
    EXPECT_EQ(ack.u8(61), 0);

    loadCapabilities({0x0310});
    auto& env = addTest("Env", 0x0310, std::nullopt);
    env.send(outcomes.callback());
    auto out = stepAndWrite();
    RawReport failed = ackOf(out[0], 9);
    // The device's text fills all 56 bytes with no terminator, and the log still shows all 56
    // characters.
    failed.setText(6, std::string(56, 'y'), 56);
    feed(failed);
    step();
    EXPECT_EQ(logs.countContaining(HidLogLevel::Error, "Report 0x310 failed with return code 9 (" + std::string(56, 'y') + ")."), 1);

    // A second acknowledgement of the already completed request finds nothing waiting and is only
    // warned about.
    feed(ackOf(out[0]));
    step();
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Got an ACK but wasn't expecting any. Weird..."), 1);
}

TEST_F(EngineTest, BulkLogTextIsAssembledFromChunks) {
    auto& bulk = engine->bulkDataLog();
    std::vector<std::string> texts;
    bulk.addListener(1, [&](std::string text) { texts.push_back(std::move(text)); });

    feed(chunk(0, 120, 'a'));
    // With a total length of 120, the chunks at 0 and 52 add 52 bytes each and the chunk at 104
    // adds only the 16 that are left.
    feed(chunk(52, 120, 'b'));
    feed(chunk(104, 120, 'c'));
    EXPECT_TRUE(stepAndWrite().empty()) << "taken, so not answered as unhandled";
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], std::string(52, 'a') + std::string(52, 'b') + std::string(16, 'c'));
    int deviceLines = 0;
    for (auto& line : logs.lines())
        if (line.category == DeviceLogCategory && line.message == texts[0]) ++deviceLines;
    EXPECT_EQ(deviceLines, 1);

    // A chunk at offset 0 starts a new text; offset equal to length completes what there is.
    EXPECT_EQ(bulk.handle(chunk(0, 200, 'x')).state, HandleMore);
    EXPECT_EQ(bulk.handle(chunk(0, 60, 'd')).state, HandleMore);
    // The second chunk at offset 0 restarted the text, which then holds only 52 bytes of 'd'.
    // Offset 60 equals the length, so the text ends with those 52 bytes and the 'z' bytes are not
    // added.
    EXPECT_EQ(bulk.handle(chunk(60, 60, 'z')).state, HandleComplete);
    EXPECT_EQ(texts.back(), std::string(52, 'd'));

    // Offsets near the top of the 32-bit range do not wrap; an offset past the length adds nothing.
    EXPECT_EQ(bulk.handle(chunk(0xFFFFFFF0u, 0xFFFFFFFFu, 'e')).state, HandleComplete);
    EXPECT_EQ(texts.back(), std::string(15, 'e'));
    EXPECT_EQ(bulk.handle(chunk(500, 100, 'f')).state, HandleComplete);
    EXPECT_EQ(texts.back(), "");
}

TEST_F(EngineTest, BulkLogTextIsBounded) {
    auto& bulk = engine->bulkDataLog();
    std::vector<std::string> texts;
    bulk.addListener(1, [&](std::string text) { texts.push_back(std::move(text)); });
    const uint32_t length = 0xFFFFFFFFu;
    uint32_t offset = 0;
    // 1400 chunks of 52 bytes make 72800 bytes, past the 65536-byte bound, which is warned about
    // once.
    for (int i = 0; i < 1400; ++i, offset += 52) EXPECT_EQ(bulk.handle(chunk(offset, length, 'g')).state, HandleMore);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "exceeds 65536 bytes"), 1);
    EXPECT_EQ(bulk.handle(chunk(length - 10, length, 'g')).state, HandleComplete);
    EXPECT_TRUE(texts.empty()) << "the oversized text is dropped";
    // After the oversized text is dropped, a fresh text at offset 0 is delivered normally.
    bulk.handle(chunk(0, 5, 'h'));
    EXPECT_EQ(texts, std::vector<std::string>{"hhhhh"});
}

TEST_F(EngineTest, HeartbeatBytes) {
    loadCapabilities({0x0040});
    auto& heartbeat = create<request::Heartbeat>();
    // The heartbeat takes no incoming report of its own id.
    EXPECT_EQ(heartbeat.handle(makeReport(0x0040)).state, HandleNotMine);
    heartbeat.send(false, outcomes.callback());
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    RawReport expected = makeReport(0x0040, 0x4000);
    // The whole report is the id, rq 0x4000 and zeros, so byte 2 is 0 for send(false).
    EXPECT_EQ(out[0], expected);
    feed(ackOf(out[0]));
    step();
    ASSERT_EQ(outcomes.size(), 1u) << "the acknowledgement completes it";
    EXPECT_EQ(outcomes.list()[0].code, Code::Ok);
    heartbeat.send(true);
    out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].u8(2), 1);
}

TEST_F(EngineTest, LedBarEffectBytesAndPriority) {
    loadCapabilities({0x0351, 0x0310});
    auto& led = create<request::LedBarEffects>();
    EXPECT_EQ(led.handle(makeReport(0x0351)).state, HandleNotMine);
    // The environment request is queued first, yet only the effect is written in this step.
    addTest("Env", 0x0310, std::nullopt).send();
    led.sendEffect(1, {255, 242, 0}, 128, 0x16, 60000, outcomes.callback());
    auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 1u);
    // The id 0x0351 little-endian, effect 1, color FF F2 00, 128 as 0x80, 0x16, then 60000 as the
    // 32-bit little-endian 0x0000EA60.
    const uint8_t head[] = {0x51, 0x03, 0x01, 0xFF, 0xF2, 0x00, 0x80, 0x16, 0x60, 0xEA, 0x00, 0x00};
    for (std::size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(out[0].bytes[i], head[i]) << "byte " << i;
    for (std::size_t i = sizeof head; i < 62; ++i) EXPECT_EQ(out[0].bytes[i], 0) << "byte " << i;
    EXPECT_EQ(out[0].rq(), 0x4000);
}

}  // namespace
}  // namespace engine_test
