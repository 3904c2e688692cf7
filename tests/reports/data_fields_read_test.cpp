/*
 * Checks how the data-field table reads and decodes values, follows continuation chunks, takes
 * field descriptions, feeds the engine's queue-depth read and stays readable from another thread.
 * Every read goes out as 0x0200, carrying the field id. Replies update the shared table even when
 * they answer no pending read, while the caller's callback hears only the reply for its own field.
 * The flags byte carries a type code, with 0x10 marking a value that continues in chunks.
 */
#include <atomic>
#include <thread>

#include "tests/reports/data_fields_fixture.h"

namespace report_test {
namespace {

// After reset only field 7 is known, with type 1, readable, no name and no value, and no
// description read has run yet.
TEST_F(DataFieldsTest, ResetLeavesExactlyTheQueueDepthField) {
    const auto table = fields->fields();
    ASSERT_EQ(table.size(), 1u);
    const Fields::Field& seven = table.at(7);
    EXPECT_TRUE(seven.name.empty());
    EXPECT_FALSE(seven.value.has_value());
    EXPECT_EQ(seven.type, 1u);
    EXPECT_EQ(seven.wireType, 1);
    EXPECT_EQ(seven.access, Fields::Readable);
    EXPECT_FALSE(fields->fieldIdsRead());
}

TEST_F(DataFieldsTest, ShortValuesAreDecodedByTheirTypeCode) {
    struct Case {
        uint16_t field;
        uint8_t code;
        std::vector<uint8_t> bytes;
        Fields::Value expected;
        int typeWarnings;
    };
    // Traces: bytes 2A 01 00 00 give 0x12A, a u32 read little-endian. Text stops at the first zero
    // byte, so 'x' is dropped. 00 00 C0 3F is the float 1.5. An unknown code 9 gives the number 0
    // and is stored with type 2.
    const Case cases[] = {
        {7, 1, {0x2A, 0x01, 0, 0}, uint32_t{0x12A}, 0},
        {8, 2, {'R', 'E', 'F', '-', '1', 0, 'x'}, std::string("REF-1"), 1},
        {0x1002, 3, {1}, true, 1},
        {0x20, 4, {0x00, 0x00, 0xC0, 0x3F}, 1.5f, 1},
        {0x21, 9, {0xFF, 0xFF, 0xFF, 0xFF}, uint32_t{0}, 1},  // unknown code: the number 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Outcomes local;
        // The warning count is taken before each case, so only that case's type mismatches are
        // counted. Field 7 is already known with type 1, so it raises none, while each unknown
        // field is known only with type 0.
        const int typeLines = logs.countContaining(HidLogLevel::Warning, "differ. Using the latter.");
        fields->readDataFieldValue(c.field, local.callback());
        const RawReport request = sentOne();
        EXPECT_EQ(request.reportId(), 0x0200);
        EXPECT_EQ(request.u16(2), c.field);
        for (std::size_t i = 4; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
        acknowledge(request);
        deliver(valueReply(request, c.field, c.code, c.bytes));
        const auto list = local.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, Code::Ok);
        const Fields::Field field = fieldOf(list[0]);
        ASSERT_TRUE(field.value.has_value());
        EXPECT_EQ(*field.value, c.expected);
        EXPECT_EQ(field.wireType, c.code);
        EXPECT_EQ(field.type, c.code < 5 ? c.code : 2u);
        EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "differ. Using the latter.") - typeLines, c.typeWarnings);
        EXPECT_EQ(fields->dataField(c.field).value, field.value);
    }
    // Fields 8, 0x1002, 0x20 and 0x21 were not in the table, hence the four warnings.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Read request for an unknown data field."), 4);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Unknown data field type: 0x9"), 1);
    EXPECT_EQ(logs.countContaining("The datafield (8) type of data_fields_in_t(0) and data_read_in_t(2) differ."), 1);
}

TEST_F(DataFieldsTest, ALongTextArrivesInContinuationChunks) {
    // The value arrives as 52 bytes in the reply, 52 in a chunk at offset 52 and the last 6 at
    // offset 104. Flags 0x12 are the text code 2 plus the continuation flag.
    const std::string text = std::string(52, 'a') + std::string(52, 'b') + "cccccc";  // 110 characters
    std::vector<Fields::Field> heard;
    fields->addFieldListener([&](uint16_t, const Fields::Field& f) { heard.push_back(f); });
    const RawReport request = startRead(3);
    deliver(textReply(request, 3, text.substr(0, 52), 0x12));
    // Listeners are called only once the whole value has arrived.
    EXPECT_TRUE(heard.empty());
    deliver(chunkOf(request, 52, 110, text.substr(52, 52)));
    EXPECT_EQ(outcomes.size(), 0u);
    deliver(chunkOf(request, 104, 110, text.substr(104)));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    EXPECT_EQ(std::get<std::string>(*fieldOf(list[0]).value), text);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*fields->dataField(3).value), text);
}

TEST_F(DataFieldsTest, ALongRawValueKeepsItsBytes) {
    const RawReport request = startRead(0x30);
    std::vector<uint8_t> first(52);
    // The first byte is 0, and a raw value keeps it rather than ending at it, unlike text.
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
    deliver(valueReply(request, 0x30, 0x10, first));
    deliver(chunkOf(request, 52, 60, "\x01\x02\x03\x04\x05\x06\x07\x08"));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    const auto bytes = std::get<std::vector<uint8_t>>(*fieldOf(list[0]).value);
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(bytes[51], 51);
    EXPECT_EQ(bytes[59], 8);
}

TEST_F(DataFieldsTest, ARawValueWithoutContinuationIsAlways52Bytes) {
    const RawReport request = startRead(0x30);
    // A raw value without the continuation flag is always the whole 52-byte field, whatever was
    // written into it.
    deliver(valueReply(request, 0x30, 0, {9}));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<std::vector<uint8_t>>(*fieldOf(list[0]).value).size(), 52u);
}

TEST_F(DataFieldsTest, OnlyTheChunkThatContinuesThePendingReadIsTaken) {
    // With API version 3, a chunk must match both the read's request number and the next offset.
    d().applyDeviceApiVersion(3);  // chunks are matched by request number too
    d().setQueueDepth(100);
    const RawReport request = startRead(3);
    deliver(textReply(request, 3, std::string(52, 'x'), 0x12));
    // A chunk at the wrong offset, and one from another exchange: neither is the
    // value's; they end with the device-log collector.
    deliver(chunkOf(request, 0, 60, "lost"));
    // This chunk has the expected offset but a request number that is not the read's.
    deliver(chunkOf(makeReport(0, 0x4000 | (9 << 7)), 52, 60, "zzzzzzzz"));
    EXPECT_EQ(outcomes.size(), 0u);
    deliver(chunkOf(request, 52, 60, "yyyyyyyy"));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*fieldOf(list[0]).value), std::string(52, 'x') + "yyyyyyyy");
}

TEST_F(DataFieldsTest, AChunkWithNoPendingReadIsNotTaken) {
    // Nothing waits for it: the device-log collector takes it, not the table.
    deliver(chunkOf(makeReport(0, 0x4000), 0, 4, "text"));
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "Unhandled report received"), 0);
    // The chunk's text shows up in an Info log line, and the table gains no field.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Info, "text"), 1);
    EXPECT_EQ(fields->fields().size(), 1u);
}

TEST_F(DataFieldsTest, AContinuationFlagOnANumberFailsTheRead) {
    const RawReport request = startRead(7);
    RawReport reply = u32Reply(request, 7, 5);
    // Flags 0x11 put the continuation flag on a number, so the read fails without a payload and
    // leaves nothing pending.
    reply.setU8(4, 0x11);
    deliver(reply);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Failed);
    EXPECT_TRUE(payloadEmpty(list[0]));
    EXPECT_TRUE(engine->requestInfo().empty());
}

TEST_F(DataFieldsTest, AReplyForAnotherFieldOnlyUpdatesTheTable) {
    const RawReport request = startRead(8);
    deliver(textReply(request, 4, "1.2.3"));
    // The reply for field 4 still updates the table, but the read of 8 stays open.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "request id: 8  reply id: 4"), 1);
    EXPECT_EQ(outcomes.size(), 0u) << "the read of 8 still waits for its own value";
    EXPECT_EQ(std::get<std::string>(*fields->dataField(4).value), "1.2.3");
    deliver(textReply(request, 8, "REF-8"));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*fieldOf(list[0]).value), "REF-8");
}

TEST_F(DataFieldsTest, AnOrdinaryReadOfField7IsNotTakenForTheDepthRead) {
    // From here on, the engine decodes its depth reads with DataFields' own decoder.
    d().setQueueDepthDecoder(&Fields::queueDepthFromPayload);
    d().applyDeviceApiVersion(2);
    const RawReport request = startRead(7);
    deliver(u32Reply(request, 7, 10));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::get<uint32_t>(*fieldOf(outcomes.list()[0]).value), 10u);
    EXPECT_FALSE(d().queueDepth().has_value());

    d().requestQueueDepth();
    const RawReport depthRead = sentOne();
    // The depth read is byte for byte the same as an ordinary read of field 7; only the engine's
    // own bookkeeping tells the two apart.
    for (std::size_t i = 0; i < 62; ++i) EXPECT_EQ(depthRead.u8(i), Fields::valueReadRequest(7).u8(i)) << i;
    acknowledge(depthRead);
    deliver(u32Reply(depthRead, 7, 10));
    // A reply of 10 gives a queue depth of 9, and the user's callback hears nothing more.
    EXPECT_EQ(d().queueDepth(), 9);
    EXPECT_EQ(outcomes.size(), 1u);
}

// No decoder is set here; creating the DataFields report is enough for the engine to decode its
// depth reads.
TEST_F(DataFieldsTest, TheEngineDecodesItsDepthReadsOnceTheReportIsRegistered) {
    d().applyDeviceApiVersion(2);
    d().requestQueueDepth();
    const RawReport depthRead = sentOne();
    acknowledge(depthRead);
    deliver(u32Reply(depthRead, 7, 10));
    EXPECT_EQ(d().queueDepth(), 9);
}

TEST(DataFieldsDepth, TheDepthIsTakenOnlyFromANumber) {
    using F = request::DataFields;
    EXPECT_EQ(F::queueDepthFromPayload(std::any{}), std::nullopt);
    // Only a Field holding a u32 is taken; a bare u32 or a text value gives nothing. 0xFFFFFFFF
    // comes back as -1, and 200 stays 200, so the 10-to-9 step seen above is not done by this
    // function.
    EXPECT_EQ(F::queueDepthFromPayload(std::any{uint32_t{5}}), std::nullopt);
    EXPECT_EQ(F::queueDepthFromPayload(std::any{F::Field{}}), std::nullopt);
    EXPECT_EQ(F::queueDepthFromPayload(std::any{F::Field{"", std::string("5"), 2, 2, 1}}), std::nullopt);
    EXPECT_EQ(F::queueDepthFromPayload(std::any{F::Field{"", uint32_t{200}, 1, 1, 1}}), 200);
    EXPECT_EQ(F::queueDepthFromPayload(std::any{F::Field{"", uint32_t{0xFFFFFFFF}, 1, 1, 1}}), -1);
}

TEST_F(DataFieldsTest, ARefusedReadReachesTheCallerAsItsCode) {
    fields->readDataFieldValue(8, outcomes.callback());
    const RawReport request = sentOne();
    // Code 2 in the acknowledgement becomes DeviceError2, with an empty payload.
    acknowledge(request, 2);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::DeviceError2);
    EXPECT_TRUE(payloadEmpty(list[0]));
}

TEST_F(DataFieldsTest, AnUnansweredReadTimesOut) {
    engine->setAckTimeout(0x0200, 5ms);
    fields->readDataFieldValue(8, outcomes.callback());
    std::vector<RawReport> out;
    ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1; }, out));
    // Six reports are written before the Timeout outcome, the same count the reboot request shows.
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Timeout);
}

TEST_F(DataFieldsTest, AWriteOnlyFieldIsNotRead) {
    fields->readDataFieldIds(outcomes.callback());
    const RawReport request = sentOne();
    acknowledge(request);
    // Flags 0x42 describe field 0x40 as writable but not readable.
    deliver(description(request, 0x40, 1, "secret", 0x42));  // writable, not readable
    ASSERT_EQ(outcomes.size(), 1u);
    Outcomes local;
    fields->readDataFieldValue(0x40, local.callback());
    // The read is refused before anything is written: the outcome is Failed with request id 0, and
    // a debug line is logged.
    EXPECT_TRUE(stepAndWrite().empty());
    const auto list = local.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Failed);
    EXPECT_EQ(list[0].requestId, 0u);
    EXPECT_EQ(logs.countContaining(HidLogLevel::Debug, "Skipping read of write-only field 0x40"), 1);
}

TEST_F(DataFieldsTest, AValueReplyMakesAFieldReadable) {
    // A field first met in a raw value reply keeps the declared type 0 and must
    // still be readable afterwards.
    const RawReport first = startRead(0x50);
    deliver(valueReply(first, 0x50, 0, {1, 2, 3}));
    // The raw reply has type 0, the same as the table's type for an unknown field, so no mismatch
    // warning is logged.
    EXPECT_EQ(logs.countContaining(HidLogLevel::Warning, "differ. Using the latter."), 0);
    EXPECT_EQ(fields->dataField(0x50).access & Fields::Readable, Fields::Readable);
    fields->readDataFieldValue(0x50, outcomes.callback());
    // The next read does go out, carrying field 0x50 at bytes 2 and 3.
    EXPECT_EQ(sentOne().u16(2), 0x50);
}

TEST_F(DataFieldsTest, DescriptionsFillTheTableUntilTheCountIsReached) {
    std::vector<uint16_t> heard;
    fields->addFieldListener([&](uint16_t id, const Fields::Field&) { heard.push_back(id); });
    fields->readDataFieldIds(outcomes.callback());
    const RawReport request = sentOne();
    EXPECT_EQ(request.reportId(), 0x0220);
    // A device of protocol version 1 may answer before it acknowledges.
    deliver(description(request, 3, 3, "serial", 0x82));
    acknowledge(request);
    // Each description carries the total count of 3, and the read ends only when the third one
    // arrives.
    deliver(description(request, 4, 3, "firmware", 0x82));
    EXPECT_EQ(outcomes.size(), 0u);
    deliver(description(request, 9, 3, std::string(60, 'n'), 0xC7));
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    const Fields::Field last = fieldOf(list[0]);
    // The 60-character name is cut to 55. Flags 0xC7 give wire type 7, which is stored as type 2,
    // and both readable and writable.
    EXPECT_EQ(last.name, std::string(55, 'n'));
    EXPECT_EQ(last.wireType, 7);
    EXPECT_EQ(last.type, 2u);
    EXPECT_EQ(last.access, Fields::Readable | Fields::Writable);
    EXPECT_EQ(heard, (std::vector<uint16_t>{3, 4, 9}));
    EXPECT_TRUE(fields->fieldIdsRead());
    // The table holds field 7 from reset plus the three described fields.
    EXPECT_EQ(fields->fields().size(), 4u);
    EXPECT_EQ(fields->dataField(3).name, "serial");
}

TEST_F(DataFieldsTest, SeveralReadsTellOnlyTheLast) {
    // An empty id list fails at once and writes nothing.
    fields->readDataFieldValues({}, outcomes.callback());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.list()[0].code, Code::Failed);
    EXPECT_TRUE(stepAndWrite().empty());

    d().applyDeviceApiVersion(2);
    d().setQueueDepth(5);
    Outcomes local;
    // With depth 5, all three reads go out together; the callback hears only when the last one is
    // answered, and with that field's value.
    fields->readDataFieldValues({8, 10, 12}, local.callback());
    const auto out = stepAndWrite();
    ASSERT_EQ(out.size(), 3u);
    for (const auto& request : out) acknowledge(request);
    deliver(textReply(out[0], 8, "ref"));
    deliver(textReply(out[1], 10, "stm"));
    EXPECT_EQ(local.size(), 0u);
    deliver(textReply(out[2], 12, "esp"));
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*fieldOf(local.list()[0]).value), "esp");
}

TEST_F(DataFieldsTest, ValuesAreTextForLogLines) {
    EXPECT_EQ(Fields::valueToString(uint32_t{42}), "42");
    // Floats print with six decimals, and bytes print as characters.
    EXPECT_EQ(Fields::valueToString(1.5f), "1.500000");
    EXPECT_EQ(Fields::valueToString(true), "1");
    EXPECT_EQ(Fields::valueToString(false), "0");
    EXPECT_EQ(Fields::valueToString(std::string("abc")), "abc");
    EXPECT_EQ(Fields::valueToString(std::vector<uint8_t>{'h', 'i'}), "hi");
}

TEST_F(DataFieldsTest, TheTableCanBeReadWhileRepliesChangeIt) {
    std::atomic<bool> stop{false};
    // This thread keeps reading the table while the main thread's replies rewrite field 8.
    std::thread reader([&] {
        while (!stop) {
            (void)fields->dataField(8);
            (void)fields->fields();
        }
    });
    for (int i = 0; i < 50; ++i) {
        // No callback is given; the reply still updates the table.
        fields->readDataFieldValue(8);
        const RawReport request = sentOne();
        acknowledge(request);
        deliver(textReply(request, 8, "REF-" + std::to_string(i)));
    }
    stop = true;
    reader.join();
    // The table ends on the last reply's value.
    EXPECT_EQ(std::get<std::string>(*fields->dataField(8).value), "REF-49");
}

}  // namespace
}  // namespace report_test
