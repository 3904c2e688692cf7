/*
 * Checks describeReport, which turns a 64-byte raw report into one log line. The line holds the
 * hex id, then a parenthesized field list for ids it decodes, then a bracketed suffix that splits
 * the rq word into requester, request number and message number. Reports are built by make, which
 * writes typed fields at byte offsets and stamps an rq word last. The tables cover each decoded
 * id, ids printed without payload, text cut at field width, escaped control characters, random
 * bytes, and toHexString.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/describe_report.h"

namespace rpt = kvd::devices::kelvad::hid::report;
using rpt::RawReport;

namespace {

// One value to write into a report. offset is the byte position, and width selects setU8, setU16
// or setU32. Any other width writes text with the text's own length, and value is then ignored.
struct Field {
    size_t offset;
    int width;  // 1, 2, 4 bytes; 0 for text
    uint32_t value;
    std::string text{};
};

// The default rq, 0x4000 + 3 * 128 + 1 = 16769, decodes to requester 0x4000, request 3 and message
// 1, which is the suffix kRq. setRq runs after the fields, so the report carries the given rq even
// if a field wrote the same bytes.
RawReport make(uint16_t id, std::initializer_list<Field> fields, uint16_t rqValue = 0x4000 + 3 * 128 + 1) {
    RawReport r;
    r.setReportId(id);
    for (const auto& f : fields) {
        switch (f.width) {
            case 1: r.setU8(f.offset, static_cast<uint8_t>(f.value)); break;
            case 2: r.setU16(f.offset, static_cast<uint16_t>(f.value)); break;
            case 4: r.setU32(f.offset, f.value); break;
            default: r.setText(f.offset, f.text, f.text.size()); break;
        }
    }
    r.setRq(rqValue);
    return r;
}

// Suffix for the default rq. The message number is the low seven bits and the request number the
// next seven. The requester is the top two bits, kept in place, so 0x4000 here.
const std::string kRq = " [requester=0x4000, requestNo=3, messageNo=1, rq=16769]";

struct Case {
    const char* name;
    RawReport report;
    std::string expected;
};

}  // namespace

// One row per decoded id. The rows pin these rules: an acknowledgement shows its text only with a
// nonzero code; occupied prints yes for 1, unknown for 2 and no for other values such as 0 or 5;
// page numbers print one above the byte, so byte 7 of count 8 reads page=8/8; and signed fields
// like sig, temperature and wifi_rssi print negative.
TEST(DescribeReport, EveryKnownReportId) {
    // Module data divides FWHM by ten with two decimals, so 105 gives 10.50, and multiplies
    // ampacity by ten, so 35 gives 350 mA. Lum trigger prints its channel bytes at offsets 6 to 17
    // in bare uppercase hex, so 0x0A reads A.
    const std::vector<Case> cases = {
        {"capability page", make(0x0010, {{2, 1, 1}, {3, 1, 2}}), "0x10 (page=2/2)"},
        {"ack with code", make(0x0020, {{2, 2, 0x310}, {4, 2, 7}, {6, 0, 0, "busy"}}),
         "0x20 (id=0x310; code=0x7;  msg=busy)"},
        {"ack code 0 hides text", make(0x0020, {{2, 2, 0x50}, {6, 0, 0, "ignored"}}), "0x20 (id=0x50; code=0x0;  msg=)"},
        {"ack code hex", make(0x0020, {{2, 2, 0x1000}, {4, 2, 0x1A}}), "0x20 (id=0x1000; code=0x1A;  msg=)"},
        {"bulk chunk", make(0x0030, {{2, 4, 52}, {6, 4, 120}}), "0x30 (offset=52; length=120)"},
        {"heartbeat on", make(0x0040, {{2, 1, 5}}), "0x40 (enabled=yes)"},
        {"heartbeat off", make(0x0040, {}), "0x40 (enabled=no)"},
        {"api version", make(0x0050, {{2, 4, 3}}), "0x50 (version=3)"},
        {"abort", make(0x0060, {{2, 2, 0x310}}), "0x60 (id=0x310)"},
        {"diagnostics", make(0x0070, {{2, 1, 0x1F}, {3, 4, 100}, {7, 4, 4000000000u}}),
         "0x70 (level=0x1F; offset=100; length=4000000000)"},
        {"versions", make(0x0080, {{2, 4, 1}, {6, 4, 2}, {10, 4, 3}, {14, 4, 4}, {18, 4, 5}, {22, 4, 6}}),
         "0x80 (sys=1; stm=2; stmDev=3; esp=4; espDev=5; stmBoot=6)"},
        {"stm checksum", make(0x0120, {{2, 4, 0xFFFFFFFF}}), "0x120 (checksum=4294967295)"},
        {"field read", make(0x0200, {{2, 2, 0x1002}, {4, 1, 0x81}}), "0x200 (index=0x1002; flags=0x81)"},
        {"field write", make(0x0210, {{2, 2, 7}, {4, 1, 0}}), "0x210 (index=0x7; flags=0x0)"},
        {"field list", make(0x0220, {{2, 2, 0xA}, {4, 2, 12}, {61, 1, 0x3}, {6, 0, 0, "serial"}}),
         "0x220 (index=0xA; count=12; flags=0x3; name=serial;)"},
        {"file read", make(0x0240, {{2, 2, 2}, {4, 1, 1}, {5, 4, 4096}}), "0x240 (index=0x2; size=4096; flags=0x1)"},
        {"file write", make(0x0250, {{2, 2, 0x10}, {4, 1, 0}, {5, 4, 1}}), "0x250 (index=0x10; size=1; flags=0x0)"},
        {"file list", make(0x0260, {{2, 2, 1}, {4, 2, 3}, {57, 4, 77}, {61, 1, 2}, {6, 0, 0, "log.txt"}}),
         "0x260 (index=0x1; count=3; size=77; flags=0x2; name=log.txt;)"},
        {"rpc list", make(0x0280, {{2, 2, 10}, {4, 2, 11}, {6, 0, 0, "reset"}, {61, 1, 0xF}}),
         "0x280 (index=10; count=11; name=reset; flags=0xF)"},
        {"rpc execute", make(0x0290, {{2, 2, 12}}), "0x290 (index=12)"},
        {"status", make(0x0300, {{2, 1, 1}, {3, 1, 1}, {4, 1, 0x2C}, {5, 4, 3600}, {9, 1, 0}, {10, 1, 1}}),
         "0x300 (initialized=yes; occupied=yes; measuring=no; error=0x2C; uptime=3600; boot_completed=yes)"},
        {"status occupied unknown", make(0x0300, {{3, 1, 2}, {9, 1, 1}}),
         "0x300 (initialized=no; occupied=unknown; measuring=yes; error=0x0; uptime=0; boot_completed=no)"},
        {"status occupied 5", make(0x0300, {{3, 1, 5}}),
         "0x300 (initialized=no; occupied=no; measuring=no; error=0x0; uptime=0; boot_completed=no)"},
        {"environment",
         make(0x0310, {{2, 2, static_cast<uint16_t>(int16_t(-1234))}, {4, 2, 4500}, {6, 2, 1},
                       {8, 2, static_cast<uint16_t>(int16_t(-2))}, {10, 2, 3}}),
         "0x310 (temperature=-1234; humidity=4500; acceleration_xyz=1 -2 3)"},
        {"abs trigger", make(0x0320, {{2, 2, 450}, {4, 2, 620}, {6, 1, 1}, {7, 1, 0x80}}),
         "0x320 (sig=450nm; ref=620nm; is_ref=yes; flags=0x80)"},
        {"lum trigger",
         make(0x0340, {{2, 4, 1000000}, {6, 1, 0xFF}, {7, 1, 0x0A}, {17, 1, 1}, {18, 1, 0}, {19, 1, 0x10}}),
         "0x340 (integration=1000000us; is_ref=no; flags=0x10; channels_selected: FF A 0 0 0 0 0 0 0 0 0 1)"},
        {"led bar", make(0x0351, {{2, 1, 0x1B}, {3, 1, 255}, {4, 1, 128}, {5, 1, 0}, {6, 1, 2}, {7, 1, 1}, {8, 4, 500}}),
         "0x351 (effect=0x1B; color=r255 g128 b0; effect_state=2; flags=0x1; minimum duration=500ms)"},
        {"progress", make(0x0360, {{2, 4, 90000}, {6, 1, 42}}),
         "0x360 (measurement_time_remaining_ms =90000; measurement_progress_percent=42)"},
        {"module request", make(0x0370, {{2, 1, 0xC}}), "0x370 (flags=0xC)"},
        {"module data",
         make(0x0371, {{2, 1, 1}, {3, 1, 4}, {4, 1, 2}, {5, 0, 0, "REF-1234567"}, {16, 0, 0, "SN0000000001"},
                       {28, 0, 0, "2024-01-31"}, {39, 1, 0x3F}, {40, 2, 450}, {42, 2, 105}, {44, 1, 35},
                       {45, 4, 3}, {49, 1, 2}, {50, 1, 1}}),
         "0x371 (seq=1; seq_len=4; slot_index=2; ref_number=REF-1234567; serial_number=SN0000000001; "
         "production_date=2024-01-31; mask_supported_positions=0x3F; wavelength=450 nm; FWHM=10.50 nm; "
         "ampacity=350 mA; num_setup_attempts=3; calibrated_slot_index=2; module_state=1)"},
        {"single channel result",
         make(0x0400, {{2, 4, static_cast<uint32_t>(-5)}, {6, 4, 6}, {10, 4, 7}, {14, 4, 8}, {18, 4, 900}, {22, 2, 450},
                       {24, 1, 0x2}}),
         "0x400 (sig=-5; ref=6; sig0=7; ref0=8; duration=900; nm=450; flags=0x2)"},
        {"abs page", make(0x0500, {{2, 1, 7}, {3, 1, 8}, {4, 2, 450}, {6, 2, 0}, {8, 4, 1200}, {60, 1, 1}, {61, 1, 100}}),
         "0x500 (page=8/8; sig=450nm; ref=0nm; duration=1200ms; flags=0x1; progress=100%)"},
        {"lum page", make(0x0600, {{2, 1, 0}, {3, 1, 8}, {4, 4, 500}, {8, 4, 9}, {60, 1, 0}, {61, 1, 12}}),
         "0x600 (page=1/8; integration:500us; duration=9ms; flags=0x0; progress=12%)"},
        {"esp status",
         make(0x1000, {{2, 1, 3}, {3, 1, 0xFF}, {4, 1, 1}, {5, 4, 17}, {9, 1, 0xA}, {10, 4, 0xBEEF}, {14, 1, 2},
                       {15, 2, static_cast<uint16_t>(int16_t(-67))}}),
         "0x1000 (connection_state=0x3; last_connection_error=0xFF; is_connected_to_cloud=1; "
         "last_cloud_connection_error=17; self_test_status=0xA; self_test_errors=0xBEEF; wifi_mode=0x2; "
         "wifi_rssi=-67dBm)"},
    };
    for (const auto& c : cases) {
        // The row name is streamed on failure, so a mismatch names its row. Every row must end
        // with the same rq suffix.
        EXPECT_EQ(rpt::describeReport(c.report), c.expected + kRq) << c.name;
    }
}

// For these ids the line is only the hex id and the rq suffix, even though payload bytes and text
// are set.
TEST(DescribeReport, IdsWithoutPayloadTextGiveTheShortLine) {
    for (uint16_t id : {0x0100, 0x0110, 0x0111, 0x0130, 0x0330, 0x0001, 0xFFFF}) {
        RawReport r = make(id, {{2, 4, 0xFFFFFFFF}, {6, 0, 0, "text"}});
        EXPECT_EQ(rpt::describeReport(r), rpt::toHexString(id) + kRq);
    }
    // An rq word of zero decodes to all-zero parts.
    EXPECT_EQ(rpt::describeReport(make(0x0130, {}, 0)), "0x130 [requester=0x0, requestNo=0, messageNo=0, rq=0]");
}

// rq 0x4000 + 3 * 128 = 16768 leaves the message number at 0. The environment payload is still
// decoded, and reads all zeros because no field was set.
TEST(DescribeReport, HostEnvironmentRequest) {
    RawReport r = make(0x0310, {}, 0x4000 + 3 * 128);
    EXPECT_EQ(rpt::describeReport(r),
              "0x310 (temperature=0; humidity=0; acceleration_xyz=0 0 0) "
              "[requester=0x4000, requestNo=3, messageNo=0, rq=16768]");
}

// 0xFFFF sets every bit: the top two give requester 0xC000, and each seven-bit number reaches 127.
// 0x8000 + 5 gives requester 0x8000 with request 0 and message 5.
TEST(DescribeReport, MessageFieldOfEveryRequester) {
    EXPECT_EQ(rpt::describeReport(make(0x0001, {}, 0xFFFF)),
              "0x1 [requester=0xC000, requestNo=127, messageNo=127, rq=65535]");
    EXPECT_EQ(rpt::describeReport(make(0x0001, {}, 0x8000 + 5)),
              "0x1 [requester=0x8000, requestNo=0, messageNo=5, rq=32773]");
}

// Text whose bytes are all non-zero stops at its field width instead of running into the next
// field. The width is 55 bytes from offset 6 for 0x0220 and 0x0280, whose flags byte is at 61, and
// 51 bytes for 0x0260, whose size starts at 57.
TEST(DescribeReport, TextsThatFillTheirWidthAreCutThere) {
    const std::string full(64, 'x');
    const struct {
        uint16_t id;
        size_t offset, width;
        const char* prefix;
    } cases[] = {{0x0220, 6, 55, "name="}, {0x0260, 6, 51, "name="}, {0x0280, 6, 55, "name="}};
    for (const auto& c : cases) {
        RawReport r;
        r.setReportId(c.id);
        r.bytes.fill('x');
        // The fill overwrote the id written above, so it is set again.
        r.setReportId(c.id);
        const std::string line = rpt::describeReport(r);
        // The full width of x must appear, ending in a semicolon.
        EXPECT_NE(line.find(c.prefix + std::string(c.width, 'x') + (c.id == 0x0280 ? ";" : ";")), std::string::npos)
            << line;
        // One more x would mean the text was read past its field.
        EXPECT_EQ(line.find(c.prefix + std::string(c.width + 1, 'x')), std::string::npos) << line;
    }
    RawReport ack;
    // For the acknowledgement every byte is y, and code 1 at offset 4 makes the text shown. The
    // message runs from offset 6 for 56 bytes, stopping at 62 where the rq word starts.
    ack.bytes.fill('y');
    ack.setReportId(0x0020);
    ack.setU16(4, 1);
    const std::string line = rpt::describeReport(ack);
    EXPECT_NE(line.find("msg=" + std::string(56, 'y') + ")"), std::string::npos) << line;
}

// A device's text can hold any byte: a line feed or another control character
// would split the log line or forge one, so the line shows it escaped.
TEST(DescribeReport, ControlCharactersInTextsStayOnTheLine) {
    const struct {
        uint16_t id;
        size_t offset;
        const char* prefix;
    } cases[] = {{0x0020, 6, "msg="}, {0x0220, 6, "name="}, {0x0260, 6, "name="}, {0x0280, 6, "name="},
                 {0x0371, 5, "ref_number="}, {0x0371, 16, "serial_number="}, {0x0371, 28, "production_date="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rpt::toHexString(c.id) + " " + c.prefix);
        RawReport r;
        r.setReportId(c.id);
        r.setU16(4, 1);  // an acknowledgement shows its text only with a code
        // Six bytes: a, line feed, b, carriage return, escape and delete. For 0x0371 at offset 5,
        // this overwrites byte 5, which the setU16 above had just cleared.
        r.setText(c.offset, std::string("a\nb\r\x1b\x7f"), 6);
        const std::string line = rpt::describeReport(r);
        // No raw control byte may remain anywhere in the line.
        EXPECT_EQ(line.find_first_of("\n\r\x1b\x7f"), std::string::npos) << line;
        // Each control byte is written as backslash, x and two uppercase hex digits, while a and b
        // stay as they are.
        EXPECT_NE(line.find(std::string(c.prefix) + "a\\x0Ab\\x0D\\x1B\\x7F"), std::string::npos) << line;
    }
}

// A fixed seed gives the same bytes on every run: 50 rounds over 29 ids, so 1450 reports. Each
// must be described without throwing and begin with its hex id.
TEST(DescribeReport, NeverFailsOnArbitraryBytes) {
    std::mt19937 rng(12345);
    const uint16_t ids[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x120, 0x200, 0x210, 0x220,
                            0x240, 0x250, 0x260, 0x280, 0x290, 0x300, 0x310, 0x320, 0x340, 0x351, 0x360,
                            0x370, 0x371, 0x400, 0x500, 0x600, 0x1000};
    for (int round = 0; round < 50; ++round) {
        for (uint16_t id : ids) {
            RawReport r;
            for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
            // The id is written after the random fill, so the listed id is the one decoded.
            r.setReportId(id);
            EXPECT_NO_THROW({
                const std::string line = rpt::describeReport(r);
                EXPECT_EQ(line.rfind(rpt::toHexString(id), 0), 0u);
            });
        }
    }
}

// Hex is uppercase with no leading zeros, and 0 prints as 0x0.
TEST(DescribeReport, ToHexString) {
    EXPECT_EQ(rpt::toHexString(0x310), "0x310");
    EXPECT_EQ(rpt::toHexString(0), "0x0");
    EXPECT_EQ(rpt::toHexString(0xABCDEF), "0xABCDEF");
}
