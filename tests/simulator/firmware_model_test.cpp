// The readers' answers, byte for byte: the start-up handshake, value reads,
// data fields with long texts and multi-part writes.
#include <cstring>

#include "tests/simulator/sim_host.h"

namespace simtest {
namespace {

// Every test starts with the Tarvo T1 open. SetUp opens it, so TearDown closes it unconditionally.
class FirmwareModel : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        h = attachAndOpen("tarvo", "T1");
    }
    void TearDown() override {
        hid_close(h);
        SimTest::TearDown();
    }
    hid_device* h = nullptr;
};

TEST_F(FirmwareModel, HandshakeCapabilitiesApiVersionAndQueueDepth) {
    // One page is expected, because the Tarvo's default list fits the 29 slots of a single page.
    auto caps = exchange(h, request(0x0010, 0x4000), 1);
    ASSERT_EQ(caps.size(), 2u);
    expectAck(caps[0], 0x0010, 0, 0x4000);
    const Report& page = caps[1];
    EXPECT_EQ(u16(page, 0), 0x0010);
    // Byte 2 is the page index and byte 3 the page count.
    EXPECT_EQ(page[2], 0);
    EXPECT_EQ(page[3], 1);
    EXPECT_EQ(u16(page, 62), 0x4000);
    std::vector<uint16_t> ids;
    // The 29 two-byte slots fill bytes 4-61, and zero slots are unused and skipped.
    for (size_t slot = 0; slot < 29; ++slot)
        if (u16(page, 4 + 2 * slot)) ids.push_back(u16(page, 4 + 2 * slot));
    for (uint16_t id : {0x0010, 0x0020, 0x0040, 0x0050, 0x0100, 0x0200, 0x0300, 0x0310})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id;
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 0x0110), ids.end());  // not in its bootloader

    auto api = exchange(h, request(0x0050, 0x4080), 1);
    ASSERT_EQ(api.size(), 2u);
    expectAck(api[0], 0x0050, 0, 0x4080);
    EXPECT_EQ(u16(api[1], 0), 0x0050);
    // The API version is a 32-bit value at byte 2, and its default is 3.
    EXPECT_EQ(u32(api[1], 2), 3u);
    EXPECT_EQ(u16(api[1], 62), 0x4080);

    // The third argument, 7, is the field id. The answer echoes it in bytes 2-3, then gives a type
    // byte and a 32-bit value at byte 5.
    auto depth = exchange(h, request(0x0200, 0x4100, 7), 1);
    ASSERT_EQ(depth.size(), 2u);
    expectAck(depth[0], 0x0200, 0, 0x4100);
    EXPECT_EQ(u16(depth[1], 2), 7);
    EXPECT_EQ(depth[1][4], 1);  // unsigned, no continuation
    EXPECT_EQ(u32(depth[1], 5), 4u);
}

TEST_F(FirmwareModel, CapabilityListSpreadsOverPagesAndApiVersionCanBeUnlisted) {
    std::vector<uint16_t> ids;
    // Forty ids fill one page of 29 slots and 11 slots of a second page. With API version 0, the
    // 0x0050 entry is left out of the list.
    for (uint16_t i = 0; i < 40; ++i) ids.push_back(static_cast<uint16_t>(0x0400 + i));
    ids.push_back(0x0050);
    ASSERT_EQ(kelvad_sim_set_capabilities("T1", 0, ids.data(), ids.size()), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("T1", 0), 0);
    auto caps = exchange(h, request(0x0010, 0x4000), 2);
    ASSERT_EQ(caps.size(), 3u);
    std::vector<uint16_t> got;
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(caps[1 + p][2], p);
        EXPECT_EQ(caps[1 + p][3], 2);
        for (size_t slot = 0; slot < 29; ++slot)
            if (u16(caps[1 + p], 4 + 2 * slot)) got.push_back(u16(caps[1 + p], 4 + 2 * slot));
    }
    // Removing 0x0050 makes the expected list match the list received, in the same order.
    ids.pop_back();
    EXPECT_EQ(got, ids);
    auto api = exchange(h, request(0x0050, 0x4000), 0);
    ASSERT_EQ(api.size(), 1u);
    // Because it is now unlisted, the 0x0050 request is refused with code 1.
    expectAck(api[0], 0x0050, 1, 0x4000);
}

TEST_F(FirmwareModel, ValueReportsCarryTheConfiguredValues) {
    kelvad_sim_set_status("T1", 1, 2, 3, 1, 1);
    kelvad_sim_set_uptime("T1", 77);
    kelvad_sim_set_environment("T1", -2000, 4512, -1, 2, 3);
    kelvad_sim_set_versions("T1", 12345, 2, 3, 4, 5, 0xFFFFFFFFu);
    kelvad_sim_set_progress("T1", 0xFFFFFFFFu, 42);
    kelvad_sim_set_esp_status("T1", 4, 5, 2, 6, 7, 8, 9, -60);
    struct Case {
        uint16_t id;
        std::vector<uint8_t> payload;  // bytes 2 onwards
    };
    // Multi-byte values are little-endian. For example, -2000 is 0xF830, giving 0x30 0xF8; 4512 is
    // 0x11A0; 12345 is 0x3039; and -60 is 0xFFC4. In the status report, the uptime 77 sits as four
    // bytes between the third and the fourth status values.
    const Case cases[] = {
        {0x0300, {1, 2, 3, 77, 0, 0, 0, 1, 1}},
        {0x0310, {0x30, 0xF8, 0xA0, 0x11, 0xFF, 0xFF, 2, 0, 3, 0}},
        {0x0080, {0x39, 0x30, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x0360, {0xFF, 0xFF, 0xFF, 0xFF, 42}},
        {0x1000, {4, 5, 2, 6, 0, 0, 0, 7, 8, 0, 0, 0, 9, 0xC4, 0xFF}},
    };
    uint16_t rq = 0x4000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto replies = exchange(h, request(c.id, rq), 1);
        ASSERT_EQ(replies.size(), 2u);
        expectAck(replies[0], c.id, 0, rq);
        EXPECT_EQ(u16(replies[1], 0), c.id);
        EXPECT_EQ(u16(replies[1], 62), rq);
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(), replies[1].begin() + 2));
        // Raising rq by 0x80 for each case gives every reply a different echo to check: 0x4000,
        // 0x4080, 0x4100 and so on.
        rq = static_cast<uint16_t>(rq + 0x80);
    }
}

TEST_F(FirmwareModel, CommandsAreOnlyAcknowledged) {
    for (uint16_t id : {0x0040, 0x0351, 0x0060}) {
        SCOPED_TRACE(id);
        // Each id is sent with the third argument 1, which is also the heartbeat value checked at
        // the end.
        auto replies = exchange(h, request(id, 0x4001, 1), 1, 100);
        ASSERT_EQ(replies.size(), 1u);
        expectAck(replies[0], id, 0, 0x4001);
    }
    EXPECT_EQ(kelvad_sim_last_heartbeat("T1"), 1);
}

TEST_F(FirmwareModel, LongTextArrivesInContinuationChunks) {
    std::string longText;
    for (int i = 0; i < 120; ++i) longText.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(kelvad_sim_set_field_text("T1", 0x30, "notes", longText.c_str(), KELVAD_SIM_READABLE), 0);
    // The 120-character text comes as one answer plus two continuation reports, hence three data
    // reports.
    auto replies = exchange(h, request(0x0200, 0x4280, 0x30), 3);
    ASSERT_EQ(replies.size(), 4u);
    expectAck(replies[0], 0x0200, 0, 0x4280);
    // The first answer holds the first 52 characters from byte 5 onwards.
    EXPECT_EQ(replies[1][4], 0x12);  // text, more follows
    std::string got = text(replies[1], 5, 52);
    for (size_t i = 2; i < 4; ++i) {
        const Report& c = replies[i];
        EXPECT_EQ(u16(c, 0), 0x0030);
        // Continuations keep the 0x3F80 bits of the request's rq 0x4280.
        EXPECT_EQ(u16(c, 62) & 0x3F80, 0x0280);
        EXPECT_EQ(u32(c, 2), 52u * (i - 1));
        EXPECT_EQ(u32(c, 6), 120u);
        // Each continuation holds its offset at byte 2, the total length at byte 6 and text from
        // byte 10. For example, i = 3 has offset 104 and carries min(52, 120 - 104) = 16
        // characters.
        got += text(c, 10, std::min<size_t>(52, 120 - u32(c, 2)));
    }
    EXPECT_EQ(got, longText);
}

TEST_F(FirmwareModel, FieldValuesOfEachType) {
    const float f = 1.5f;
    kelvad_sim_set_field_float("T1", 0x40, "gain", f, 1);
    kelvad_sim_set_field_bool("T1", 0x41, "flag", 1, 1);
    std::vector<uint8_t> raw(60, 0xAB);
    // Only 52 of the 60 prepared bytes are stored, which matches bytes 5-56 of the answer checked
    // below.
    kelvad_sim_set_field("T1", 0x42, "blob", KELVAD_SIM_FIELD_RAW, raw.data(), 52, 1);
    auto fl = exchange(h, request(0x0200, 0x4000, 0x40), 1);
    ASSERT_EQ(fl.size(), 2u);
    float back;
    std::memcpy(&back, fl[1].data() + 5, 4);
    // The type byte at 4 is 4 for the float, 3 for the bool and 0 for the raw field.
    EXPECT_EQ(fl[1][4], 4);
    EXPECT_EQ(back, f);
    auto b = exchange(h, request(0x0200, 0x4000, 0x41), 1);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1][4], 3);
    EXPECT_EQ(b[1][5], 1);
    auto r = exchange(h, request(0x0200, 0x4000, 0x42), 1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1][4], 0);
    EXPECT_TRUE(std::all_of(r[1].begin() + 5, r[1].begin() + 57, [](uint8_t v) { return v == 0xAB; }));
}

TEST_F(FirmwareModel, FieldListDescribesEveryField) {
    // Nine fields give nine data reports. Each one states the field count at byte 4, its field id
    // at bytes 2-3 and its name from byte 6.
    auto replies = exchange(h, request(0x0220, 0x4000), 9);
    ASSERT_EQ(replies.size(), 10u);  // the Tarvo's nine default fields
    bool sawName = false;
    for (size_t i = 1; i < replies.size(); ++i) {
        EXPECT_EQ(u16(replies[i], 4), 9);
        if (u16(replies[i], 2) == 20) {
            EXPECT_EQ(text(replies[i], 6, 55), "deviceName");
            EXPECT_EQ(replies[i][61], 0xC2);  // readable, writable, text
            sawName = true;
        }
    }
    EXPECT_TRUE(sawName);
}

TEST_F(FirmwareModel, WritesStoreTheValue) {
    Report w = request(0x0210, 0x4000, 21);
    // Byte 5 holds the value written to field 21, and the readback of one byte shows it was
    // stored.
    w[5] = 0;
    auto ack = exchange(h, w, 0, 100);
    ASSERT_EQ(ack.size(), 1u);
    expectAck(ack[0], 0x0210, 0, 0x4000);
    uint8_t v = 1;
    EXPECT_EQ(kelvad_sim_get_field("T1", 21, &v, 1), 1);
    EXPECT_EQ(v, 0);

    // A 100-character name: 52 in the write, 48 in one continuation chunk.
    std::string name(100, 'n');
    // Changing the last character proves that the continuation chunk, not just the first write,
    // reached the store.
    name[99] = 'Z';
    Report first = request(0x0210, 0x4080, 20);
    // The first part carries 0x10 in its type byte and the first 52 characters from byte 5.
    first[4] = 0x10;
    std::memcpy(first.data() + 5, name.data(), 52);
    Report chunk = request(0x0030, 0x4081);
    // The chunk gives offset 52 and total 100, then the remaining 48 characters from byte 10.
    put32(chunk, 2, 52);
    put32(chunk, 6, 100);
    std::memcpy(chunk.data() + 10, name.data() + 52, 48);
    auto a1 = exchange(h, first, 0, 100);
    auto a2 = exchange(h, chunk, 0, 100);
    ASSERT_EQ(a1.size(), 1u);
    ASSERT_EQ(a2.size(), 1u);
    expectAck(a1[0], 0x0210, 0, 0x4080);
    expectAck(a2[0], 0x0030, 0, 0x4081);
    char stored[128] = {};
    // The readback returns the full stored length of 100.
    ASSERT_EQ(kelvad_sim_get_field("T1", 20, stored, sizeof stored), 100);
    EXPECT_EQ(std::string(stored, 100), name);
}

// Each case holds a description, the request to send and the acknowledgement code it must be
// refused with.
struct RefusalCase {
    const char* what;
    Report request;
    uint16_t code;
};

TEST_F(FirmwareModel, BadRequestsAreRefusedWithACode) {
    Report badChunk = request(0x0030, 0x4000);
    // Offset 500 lies past the stated total of 100, and no multi-part write was started.
    put32(badChunk, 2, 500);
    put32(badChunk, 6, 100);
    const RefusalCase cases[] = {
        {"unknown field read", request(0x0200, 0x4000, 0x77), 2},
        {"read-only field write", request(0x0210, 0x4000, 8), 2},
        {"chunk without transfer", badChunk, 2},
        {"report the reader does not list", request(0x0600, 0x4000), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto replies = exchange(h, c.request, 0, 100);
        ASSERT_EQ(replies.size(), 1u);
        // expectAck assumes rq 0x4000, so every case's request must use that rq.
        expectAck(replies[0], u16(c.request, 0), c.code, 0x4000);
        EXPECT_NE(text(replies[0], 6, 56), "");
    }
}

}  // namespace
}  // namespace simtest
