/*
 * Checks the bulk chunk format, in-order reception of chunks, sending a payload as chunks through
 * the engine, and decoding of paged list entries. A chunk is a 0x0030 report with the offset as
 * u32 at byte 2, the total length as u32 at byte 6 and up to 52 data bytes from byte 10. On the
 * sending side, a 0x0250 header request is sent first, and its id ties every chunk to one
 * callback, which hears a single outcome.
 */
#include "reports/request/bulk_transfer.h"
#include "reports/request/paged_list.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

namespace bulk = request::bulk;

// Fills every data byte, 10 to 61, so the decoder alone decides how many of them belong to the
// whole.
RawReport chunkReport(uint32_t offset, uint32_t length, uint8_t fill = 0xAB) {
    RawReport report = makeReport(0x0030);
    report.setU32(2, offset);
    report.setU32(6, length);
    for (std::size_t i = 10; i < 62; ++i) report.setU8(i, fill);
    return report;
}

TEST(BulkChunk, DecodesOnlyTheBytesThatBelongToTheWhole) {
    struct Case {
        uint32_t offset, length;
        std::size_t bytes;
        bool last;
    };
    // The byte count is the length minus the offset, capped at 52, and 0 once the offset reaches
    // the length. For 0xFFFFFFF0 and 0xFFFFFFFF it is 15, even though offset plus 52 would wrap in
    // 32 bits.
    const Case cases[] = {
        {0, 120, 52, false}, {52, 120, 52, false}, {104, 120, 16, true},
        {60, 60, 0, true},   {70, 60, 0, true},  // an offset past the end carries nothing
        {0, 0xFFFFFFFF, 52, false}, {0xFFFFFFF0, 0xFFFFFFFF, 15, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const bulk::Chunk chunk = bulk::decodeChunk(chunkReport(c.offset, c.length));
        EXPECT_EQ(chunk.offset, c.offset);
        EXPECT_EQ(chunk.length, c.length);
        EXPECT_EQ(chunk.data.size(), c.bytes);
        EXPECT_EQ(chunk.last(), c.last);
    }
}

TEST(BulkChunk, EncodesAChunkZeroFilled) {
    std::vector<uint8_t> bytes(60);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    // Only 8 bytes remain past index 52 of the 60-byte buffer, so bytes 10 to 17 carry them and
    // bytes 18 to 63 stay zero.
    const RawReport report = bulk::encodeChunk(104, 164, bytes, 52);
    EXPECT_EQ(report.reportId(), 0x0030);
    EXPECT_EQ(report.u32(2), 104u);
    EXPECT_EQ(report.u32(6), 164u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(report.u8(10 + i), bytes[52 + i]);
    for (std::size_t i = 18; i < 64; ++i) EXPECT_EQ(report.u8(i), 0) << i;
}

TEST(BulkReception, TakesOnlyTheChunkThatContinuesTheBytesSoFar) {
    // The reception starts with 52 bytes already held, so only a chunk at offset 52 continues it.
    bulk::Reception reception(52);
    std::vector<uint8_t> buffer(52, 1);
    EXPECT_EQ(reception.accept(bulk::decodeChunk(chunkReport(0, 130)), buffer), bulk::Reception::Step::Rejected);
    EXPECT_EQ(reception.accept(bulk::decodeChunk(chunkReport(104, 130)), buffer), bulk::Reception::Step::Rejected);
    // A rejected chunk leaves the buffer untouched.
    EXPECT_EQ(buffer.size(), 52u);
    EXPECT_EQ(reception.accept(bulk::decodeChunk(chunkReport(52, 130)), buffer), bulk::Reception::Step::More);
    EXPECT_EQ(reception.accept(bulk::decodeChunk(chunkReport(52, 130)), buffer), bulk::Reception::Step::Rejected)
        << "a repeated chunk is not appended twice";
    // The chunk at 104 adds the last 26 bytes of 130 and completes the reception.
    EXPECT_EQ(reception.accept(bulk::decodeChunk(chunkReport(104, 130)), buffer), bulk::Reception::Step::Complete);
    EXPECT_EQ(buffer.size(), 130u);
    EXPECT_EQ(reception.received(), 130u);
}

class BulkSendTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        loadCapabilities({0x0030, 0x0250});
        // The queue depth of 8 lets all three chunks of a 120-byte payload be written at once.
        d().applyDeviceApiVersion(2);
        d().setQueueDepth(8);
    }
    uint32_t startTransfer(std::size_t size) {
        bytes.resize(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
        // The header request gets the id that sendData reuses for every chunk and for the final
        // outcome.
        const uint32_t id = engine->sendRequest(makeReport(0x0250), {}, std::nullopt);
        header = sentOne();
        bulk::sendData(*engine, id, bytes, static_cast<uint32_t>(size), 0, outcomes.callback());
        return id;
    }
    std::vector<uint8_t> bytes;
    RawReport header;
};

TEST_F(BulkSendTest, AllChunksShareTheRequestNumberAndTheCallbackHearsOnceAtTheEnd) {
    const uint32_t id = startTransfer(120);
    const auto chunks = stepAndWrite();
    ASSERT_EQ(chunks.size(), 3u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].reportId(), 0x0030);
        // The offsets run 0, 52, 104, and each chunk's first data byte is the payload byte at its
        // offset.
        EXPECT_EQ(chunks[i].u32(2), 52 * i);
        EXPECT_EQ(chunks[i].u32(6), 120u);
        EXPECT_EQ(chunks[i].rq() & rq::RequestNoMask, header.rq() & rq::RequestNoMask);
        EXPECT_EQ(chunks[i].u8(10), bytes[52 * i]);
    }
    // Acknowledgements arrive out of order; the outcome comes only when the last outstanding chunk
    // is acknowledged, whichever one that is.
    acknowledge(chunks[2]);
    acknowledge(chunks[0]);
    EXPECT_EQ(outcomes.size(), 0u);
    acknowledge(chunks[1]);
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    EXPECT_EQ(list[0].requestId, id);
}

TEST_F(BulkSendTest, ARefusedChunkEndsTheTransferWithItsCode) {
    // With depth 1, each report waits for the one before it to be acknowledged, the header
    // included.
    d().setQueueDepth(1);  // one chunk at a time
    const uint32_t id = startTransfer(150);
    acknowledge(header);
    auto first = sentOne();
    acknowledge(first);
    auto second = sentOne();
    EXPECT_EQ(second.u32(2), 52u);
    acknowledge(second, 2);
    // After chunk 2 is refused, the third of the three chunks needed for 150 bytes is never
    // written.
    EXPECT_TRUE(stepAndWrite().empty()) << "the third chunk is dropped";
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::DeviceError2);
    EXPECT_EQ(list[0].requestId, id);
    EXPECT_TRUE(engine->requestInfo().empty());
}

TEST_F(BulkSendTest, NothingToSendIsDoneAtOnce) {
    // An empty payload completes with Ok at once, under the header's id, and writes no chunk.
    const uint32_t id = startTransfer(0);
    EXPECT_TRUE(stepAndWrite().empty());
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, Code::Ok);
    EXPECT_EQ(list[0].requestId, id);
}

TEST(PagedList, DecodesIndexAndCount) {
    RawReport report = makeReport(0x0280);
    // Index and count are each a u16, at bytes 2 and 4.
    report.setU16(2, 0x1234);
    report.setU16(4, 3);
    const auto entry = request::paged::decodeEntry(report);
    EXPECT_EQ(entry.index, 0x1234);
    EXPECT_EQ(entry.count, 3);
}

}  // namespace
}  // namespace report_test
