/*
 * Tests how a data-field write goes out through writeDataFieldValue and what the caller hears
 * back. A value that fits in one 0x0210 report is encoded according to its type. A longer value is
 * split into a header and 0x0030 chunks, and the chunks are sent only after the device
 * acknowledges the header. The caller's callback fires once, when the last report is acknowledged.
 * After that the engine sends a 0x0200 read-back of the same field, and its reply reaches no
 * caller. Writes that cannot be encoded fail or throw before anything is sent.
 */
#include "tests/reports/data_fields_fixture.h"

namespace report_test {
namespace {

// Builds a field from a type and a value, moving the value into the variant so each case can pass
// it inline.
Fields::Field fieldWith(uint32_t type, Fields::Value value) {
    Fields::Field field;
    field.type = type;
    field.value = std::move(value);
    return field;
}

TEST_F(DataFieldsTest, ShortWritesAreEncodedByTypeAndReadBack) {
    struct Case {
        uint32_t type;
        Fields::Value value;
        std::vector<uint8_t> bytes;  // expected from byte 5
    };
    // 52 characters fill the value area, bytes 5 to 56, exactly, so no byte is left for a
    // terminator.
    const std::string full(52, 'q');
    const Case cases[] = {
        {1, uint32_t{0x01020304}, {4, 3, 2, 1}},
        {2, std::string("ab\0cd", 5), {'a', 'b', 0, 0, 0}},  // up to the first zero character
        {2, full, std::vector<uint8_t>(full.begin(), full.end())},  // 52 characters: no terminator
        {3, true, {1}},
        {4, 1.5f, {0x00, 0x00, 0xC0, 0x3F}},
        {0, std::vector<uint8_t>{7, 8, 9}, {7, 8, 9, 0}},
    };
    // For each case: write, check the report bytes, acknowledge it, then see the read-back go out
    // and answer it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Outcomes local;
        fields->writeDataFieldValue(0x60, fieldWith(c.type, c.value), local.callback());
        const RawReport write = sentOne();
        EXPECT_EQ(write.reportId(), 0x0210);
        EXPECT_EQ(write.u16(2), 0x60);
        // A short write has 0 in byte 4, while the header of a long write carries 0x10 there.
        EXPECT_EQ(write.u8(4), 0);
        for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(write.u8(5 + i), c.bytes[i]) << i;
        // Every byte after the value, up to byte 61, must be zero padding.
        for (std::size_t i = 5 + c.bytes.size(); i < 62; ++i) EXPECT_EQ(write.u8(i), 0) << i;
        // The callback waits for the device's acknowledge, not for the send.
        EXPECT_EQ(local.size(), 0u);
        acknowledge(write);
        ASSERT_EQ(local.size(), 1u);
        EXPECT_EQ(local.list()[0].code, Code::Ok);

        // Acknowledging the write is what queues the read-back of the same field id.
        const RawReport readBack = sentOne();
        EXPECT_EQ(readBack.reportId(), 0x0200);
        EXPECT_EQ(readBack.u16(2), 0x60);
        acknowledge(readBack);
        deliver(valueReply(readBack, 0x60, 1));
        // The single Ok from the acknowledge stays the only outcome.
        EXPECT_EQ(local.size(), 1u) << "the read-back tells nobody";
    }
}

TEST_F(DataFieldsTest, ALongWriteSendsItsChunksOnlyAfterTheHeaderIsAccepted) {
    // With API version 2 and queue depth 5, flow control alone would let a chunk follow the header
    // at once, so an early chunk would show up here.
    d().applyDeviceApiVersion(2);
    d().setQueueDepth(5);  // flow control would let the chunks go at once
    // 100 characters: 52 go in the header, and the remaining 48 go in one chunk.
    const std::string text = std::string(52, 'h') + std::string(48, 't');
    fields->writeDataFieldValue(0x61, fieldWith(2, text), outcomes.callback());
    const RawReport header = sentOne();
    EXPECT_EQ(header.reportId(), 0x0210);
    EXPECT_EQ(header.u8(4), 0x10);
    EXPECT_EQ(header.text(5, 52), std::string(52, 'h'));
    EXPECT_TRUE(stepAndWrite().empty()) << "no chunk before the device accepted the header";

    acknowledge(header);
    const auto chunks = written();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].reportId(), 0x0030);
    // Chunk layout: u32 offset at 2 (52, where the header stopped), u32 total length at 6 (100),
    // and data from byte 10.
    EXPECT_EQ(chunks[0].u32(2), 52u);
    EXPECT_EQ(chunks[0].u32(6), 100u);
    EXPECT_EQ(chunks[0].text(10, 52), std::string(48, 't'));
    // The chunk reuses the header's request number, so both belong to one request.
    EXPECT_EQ(chunks[0].rq() & rq::RequestNoMask, header.rq() & rq::RequestNoMask);
    EXPECT_EQ(outcomes.size(), 0u);

    acknowledge(chunks[0]);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    const auto readBack = written();
    ASSERT_EQ(readBack.size(), 1u);
    EXPECT_EQ(readBack[0].reportId(), 0x0200);
    EXPECT_EQ(readBack[0].u16(2), 0x61);
}

TEST_F(DataFieldsTest, ALongRawWriteGoesInAsManyChunksAsItNeeds) {
    std::vector<uint8_t> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    // 200 bytes whose value is their index. The header takes 0 to 51, and three chunks start at
    // 52, 104 and 156, the last holding 44 bytes.
    fields->writeDataFieldValue(0x62, fieldWith(0, bytes), outcomes.callback());
    const RawReport header = sentOne();
    // Byte 56 is the 52nd value byte, so it holds index 51.
    EXPECT_EQ(header.u8(56), 51);
    acknowledge(header);
    for (uint32_t offset : {52u, 104u, 156u}) {
        EXPECT_EQ(outcomes.size(), 0u);
        const RawReport chunk = sentOne();
        EXPECT_EQ(chunk.u32(2), offset);
        EXPECT_EQ(chunk.u32(6), 200u);
        // Since each byte equals its index, a chunk's first data byte equals its offset, which
        // proves the chunk carries the right slice.
        EXPECT_EQ(chunk.u8(10), offset);
        acknowledge(chunk);
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Ok);
}

TEST_F(DataFieldsTest, ARefusedHeaderReachesTheCallerAndSendsNoChunk) {
    // A plain 0x0200 request reveals the current id, so the write that follows must get that id
    // plus one.
    const uint32_t before = engine->sendRequest(makeReport(0x0200), {}, std::nullopt);  // learn the next id
    acknowledge(sentOne());
    fields->writeDataFieldValue(0x63, fieldWith(2, std::string(80, 'x')), outcomes.callback());
    const RawReport header = sentOne();
    // The device answers the header with error 3, which the caller receives as DeviceError3 under
    // the write's request id.
    acknowledge(header, 3);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::DeviceError3);
    EXPECT_EQ(list[0].requestId, before + 1);
    // The read-back still goes out after a refusal, but no chunk is sent.
    const auto after = stepAndWrite();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].reportId(), 0x0200) << "only the read-back follows";
}

TEST_F(DataFieldsTest, AWriteThatCannotBeSentFailsAtOnce) {
    // Type 9 is not a known encoding. The second field has type 1 but no value assigned.
    Fields::Field unknownType = fieldWith(9, uint32_t{1});
    Fields::Field noValue;
    noValue.type = 1;
    for (const Fields::Field& field : {unknownType, noValue}) {
        Outcomes local;
        fields->writeDataFieldValue(0x64, field, local.callback());
        const auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, Code::Failed);
        // Request id 0 marks a failure that happened before any request was created.
        EXPECT_EQ(list[0].requestId, 0u);
        EXPECT_TRUE(stepAndWrite().empty());
    }
    // Only the unknown type is logged, and only once. The missing value fails without a warning.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Unknown data field type: 9"), 1);
}

TEST_F(DataFieldsTest, AValueOfTheWrongKindThrowsBeforeAnythingIsSent) {
    // Type 1 needs a uint32_t, so a string value makes the variant access throw out of the call
    // itself.
    EXPECT_THROW(fields->writeDataFieldValue(0x65, fieldWith(1, std::string("1")), outcomes.callback()),
                 std::bad_variant_access);
    EXPECT_TRUE(stepAndWrite().empty());
    EXPECT_EQ(outcomes.size(), 0u);
}

}  // namespace
}  // namespace report_test
