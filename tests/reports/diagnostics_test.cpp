// The device log stream at the engine's seam: what makes one message, and who hears it.
#include "protocol/response_acknowledge.h"
#include "reports/response/diagnostics.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

// Drives the Diagnostics response report directly with hand-built log chunks at API version 3.
class DiagnosticsTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        d().applyDeviceApiVersion(3);
        diagnostics = &dynamic_cast<response::Diagnostics&>(
            *engine->responseHandler().createReport<response::Diagnostics>(*engine));
    }
    // Chunk layout of report 0x0070: level at byte 2, u32 offset at 3, u32 total message length at
    // 7, and up to 50 text bytes from 11.
    static RawReport chunk(uint16_t rqValue, uint32_t offset, uint32_t length, const std::string& text,
                           uint8_t level = 2) {
        RawReport r = makeReport(0x0070, rqValue);
        r.setU8(2, level);
        r.setU32(3, offset);
        r.setU32(7, length);
        r.setText(11, text, 50);
        return r;
    }
    // Counts log lines in the device category, which is where completed device messages go.
    int deviceLines() const {
        int n = 0;
        for (const auto& line : logs.lines()) n += line.category == DeviceLogCategory;
        return n;
    }
    response::Diagnostics* diagnostics = nullptr;
};

TEST_F(DiagnosticsTest, HandlersAreKeptByIdAndHearEveryMessage) {
    std::vector<std::string> heard;
    auto handler = [&heard](std::string tag) {
        return [&heard, tag](uint8_t level, const std::string& text) {
            heard.push_back(tag + ":" + std::to_string(level) + ":" + text);
        };
    };
    // A handler under id 0 is never heard, and adding a second handler under an id that is taken
    // keeps the first one.
    diagnostics->addHandler(0, handler("zero"));
    diagnostics->addHandler(1, handler("first"));
    diagnostics->addHandler(1, handler("replacement"));
    diagnostics->addHandler(2, handler("second"));
    // Removing an id that was never added changes nothing.
    diagnostics->removeHandler(5);
    // Offset 0 with length 2 and two text bytes is a complete message in one chunk.
    deliver(chunk(0x8080, 0, 2, "hi", 3));
    // Sorted because the order in which handlers are called is not fixed.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"first:3:hi", "second:3:hi"}));

    heard.clear();
    diagnostics->removeHandler(2);
    deliver(chunk(0x8100, 0, 3, "bye", 8));
    EXPECT_EQ(heard, (std::vector<std::string>{"first:8:bye"}));
}

TEST_F(DiagnosticsTest, AMessageIsOneRequesterAndRequestNoWhateverItsMessageNo) {
    // Chunks that differ in their messageNo only are one message; each is
    // acknowledged with its own message field.
    deliver(chunk(0x8080, 0, 60, std::string(50, 'x')));
    // rq 0x8081 differs from 0x8080 only in the message number, so this chunk continues the same
    // message up to its full 60 characters.
    deliver(chunk(0x8081, 50, 60, "yyyyyyyyyy"));
    EXPECT_EQ(logs.count(std::string(50, 'x') + "yyyyyyyyyy"), 1);
    const auto acks = written();
    ASSERT_EQ(acks.size(), 2u);
    // The acknowledge for a chunk equals the one built from its header with status 0 and no
    // payload.
    EXPECT_EQ(acks[0], response::Acknowledge::build(chunk(0x8080, 0, 60, ""), 0, {}));
    EXPECT_EQ(acks[1].rq(), 0x8081);

    // A reset forgets the start of a message: what follows belongs to none.
    deliver(chunk(0xC080, 0, 60, std::string(50, 'z')));
    // The reset drops the 50 buffered characters, so the continuation that follows matches no open
    // message and logs nothing.
    diagnostics->reset();
    deliver(chunk(0xC081, 50, 60, "0123456789"));
    EXPECT_EQ(deviceLines(), 1);
    EXPECT_EQ(written().size(), 2u) << "both still acknowledged";
}

TEST_F(DiagnosticsTest, AnOffsetPastTheLengthEndsTheMessageWithoutReadingFurther) {
    deliver(chunk(0x8080, 0, 120, std::string(50, 'a')));
    // Offset 50 is past this chunk's stated length of 40, so the message ends with the first 50
    // bytes and none of these.
    deliver(chunk(0x8081, 50, 40, std::string(50, 'b')));
    EXPECT_EQ(logs.count(std::string(50, 'a')), 1) << "none of the second chunk's bytes";

    // Offset 0 with length 0 yields an empty message, and the text is not read.
    deliver(chunk(0x8100, 0, 0, "ignored"));
    std::vector<std::string> lines;
    for (const auto& line : logs.lines())
        if (line.category == DeviceLogCategory) lines.push_back(line.message);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(50, 'a'), ""}))
        << "offset 0 and length 0 is an empty message";
}

}  // namespace
}  // namespace report_test
