/*
 * Tests the raw report model and small report helpers. RawReport is a 64-byte buffer with
 * little-endian accessors, and bytes 62 and 63 hold the rq word that rq::requester, requestNo and
 * messageNo split. Also covered are reads and writes at the buffer's end,
 * ResponseReport::nextMessageNo, invokeCallback, ReturnCode values and names, and HandleResult
 * defaults.
 */
#include <gtest/gtest.h>

#include "protocol/raw_report.h"
#include "protocol/report.h"

namespace rpt = kvd::devices::kelvad::hid::report;
using rpt::RawReport;
using rpt::Report;

TEST(RawReport, DefaultIsSixtyFourZeroBytes) {
    RawReport r;
    ASSERT_EQ(r.bytes.size(), 64u);
    for (auto b : r.bytes) EXPECT_EQ(b, 0);
}

TEST(RawReport, LittleEndianFieldsAndMessageField) {
    RawReport r;
    r.setReportId(0x0310);
    r.setU32(2, 0x11223344);
    r.setI16(6, -2);
    // 0x4000 + 3 * 128 + 5 = 0x4185, stored little-endian: byte 62 is 0x85 and byte 63 is 0x41.
    r.setRq(0x4000 + 3 * 128 + 5);
    EXPECT_EQ(r.bytes[0], 0x10);
    EXPECT_EQ(r.bytes[1], 0x03);
    EXPECT_EQ(r.bytes[2], 0x44);
    EXPECT_EQ(r.bytes[5], 0x11);
    EXPECT_EQ(r.i16(6), -2);
    // -2 in two's complement reads back unsigned as 0xFFFE.
    EXPECT_EQ(r.u16(6), 0xFFFE);
    EXPECT_EQ(r.bytes[62], 0x85);
    EXPECT_EQ(r.bytes[63], 0x41);
    EXPECT_EQ(rpt::rq::requester(r.rq()), 0x4000);
    EXPECT_EQ(rpt::rq::requestNo(r.rq()), 3);
    EXPECT_EQ(rpt::rq::messageNo(r.rq()), 5);
    EXPECT_EQ(rpt::rq::make(0x4000, 3, 5), r.rq());
}

TEST(RawReport, AccessPastTheEndReadsZeroAndWritesNothing) {
    RawReport r;
    r.bytes.fill(0xAB);
    // Bytes 62 and 63 are read, and the two past the end count as zero, giving 0x0000ABAB.
    EXPECT_EQ(r.u32(62), 0x0000ABABu);
    EXPECT_EQ(r.u32(1000), 0u);
    // Of the 56 bytes asked for from offset 60, only the four inside the buffer come back.
    EXPECT_EQ(r.text(60, 56), "\xAB\xAB\xAB\xAB");
    RawReport copy = r;
    // A write that starts inside but runs past the end still stores its in-range byte, so byte 63
    // becomes 0.
    r.setU32(63, 0);
    EXPECT_EQ(r.bytes[63], 0);
    r.setU32(64, 0x12345678);
    r.setText(70, "abc", 3);
    // Undoing that one byte makes r equal its copy again, which shows the writes at 64 and 70
    // changed nothing.
    r.bytes[63] = 0xAB;
    EXPECT_EQ(r, copy);
}

TEST(ResponseReport, NextMessageNoAdvancesOnlyTheMessageNumber) {
    const struct {
        uint16_t in, out;
    } cases[] = {{0x407F, 0x4000}, {0x4000, 0x4001}, {0xFFFF, 0xFF80}, {0x0000, 0x0001}, {0x8F7E, 0x8F7F}};
    for (const auto& c : cases) {
        EXPECT_EQ(rpt::response::ResponseReport::nextMessageNo(c.in), c.out) << std::hex << c.in;
    }
}

TEST(InvokeCallback, EmptyOptionalDoesNothingAndCallbackGetsArgumentsUnchanged) {
    std::optional<rpt::ResponseCallback> none;
    rpt::invokeCallback(none, Report::ReturnCode::Ok, std::any(), 1);

    int calls = 0;
    std::optional<rpt::ResponseCallback> cb = [&](Report::ReturnCode code, const std::any& payload, unsigned int id) {
        ++calls;
        EXPECT_EQ(code, Report::ReturnCode::Timeout);
        EXPECT_EQ(std::any_cast<int>(payload), 42);
        EXPECT_EQ(id, 77u);
    };
    rpt::invokeCallback(cb, Report::ReturnCode::Timeout, std::any(42), 77);
    EXPECT_EQ(calls, 1);

    // An optional holding an empty std::function is not treated like an empty optional: calling it
    // throws bad_function_call.
    std::optional<rpt::ResponseCallback> empty = rpt::ResponseCallback();
    EXPECT_THROW(rpt::invokeCallback(empty, Report::ReturnCode::Ok, std::any(), 0), std::bad_function_call);
}

TEST(ReturnCode, ValuesAndNames) {
    EXPECT_EQ(static_cast<int>(Report::ReturnCode::Ok), 0);
    EXPECT_EQ(static_cast<int>(Report::ReturnCode::DeviceError4), 4);
    EXPECT_EQ(static_cast<int>(Report::ReturnCode::Aborted), 5);
    EXPECT_EQ(static_cast<int>(Report::ReturnCode::ReconnectFailed), 9);
    EXPECT_STREQ(rpt::toString(Report::ReturnCode::Timeout), "Timeout");
    // Any value outside the named codes maps to Unknown.
    EXPECT_STREQ(rpt::toString(static_cast<Report::ReturnCode>(42)), "Unknown");
}

TEST(HandleResult, DefaultIsNotMine) {
    rpt::HandleResult r;
    // A default result has state 2, no reply id, no expected reply ids, no payload and the Ok
    // return code.
    EXPECT_EQ(r.state, 2);
    EXPECT_FALSE(r.replyId);
    EXPECT_FALSE(r.expectedReplyIds);
    EXPECT_FALSE(r.payload.has_value());
    EXPECT_EQ(r.returnCode, Report::ReturnCode::Ok);
}
