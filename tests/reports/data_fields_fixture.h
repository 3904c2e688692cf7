/*
 * Provides the data-field fixture: it loads the chunk, value and description report ids, creates
 * the DataFields table and resets it. Its helpers build device replies in the layouts the tests
 * expect. The value reply has the field at bytes 2 and 3, a flags byte at 4 and the value from
 * byte 5. A continuation chunk is a 0x0030 report with the request's number. A description reply
 * has the count at 4, the name at 6 and flags at byte 61.
 */
#pragma once

#include <string>
#include <vector>

#include "reports/request/data_fields.h"
#include "tests/reports/report_fixture.h"

namespace report_test {

using Fields = request::DataFields;

class DataFieldsTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        loadCapabilities({0x0030, 0x0200, 0x0210, 0x0220});
        fields = &create<Fields>();
        fields->reset();  // as every handshake does
    }

    // A value reply (0x0200) to `request` for `field` with the flags byte and
    // the value bytes from byte 5.
    static RawReport valueReply(const RawReport& request, uint16_t field, uint8_t flags,
                                const std::vector<uint8_t>& value = {}) {
        RawReport reply = replyOf(request, 0x0200, field);
        reply.setU8(4, flags);
        // At most 52 value bytes fit, bytes 5 to 56; longer values must continue in 0x0030 chunks.
        for (std::size_t i = 0; i < value.size() && i < 52; ++i) reply.setU8(5 + i, value[i]);
        return reply;
    }
    // The flags default of 2 is the text type code; the read tests decode code 2 as a string.
    static RawReport textReply(const RawReport& request, uint16_t field, const std::string& text, uint8_t flags = 2) {
        return valueReply(request, field, flags, std::vector<uint8_t>(text.begin(), text.end()));
    }
    static RawReport u32Reply(const RawReport& request, uint16_t field, uint32_t value) {
        // Type code 1 is the u32 number; its value is then written over bytes 5 to 8.
        RawReport reply = valueReply(request, field, 1);
        reply.setU32(5, value);
        return reply;
    }
    static RawReport chunkOf(const RawReport& request, uint32_t offset, uint32_t length, const std::string& bytes) {
        // Using the request's number lets the chunk match the pending read.
        RawReport chunk = makeReport(0x0030, request.rq());
        chunk.setU32(2, offset);
        chunk.setU32(6, length);
        chunk.setText(10, bytes, 52);
        return chunk;
    }
    static RawReport description(const RawReport& request, uint16_t field, uint16_t count, const std::string& name,
                                 uint8_t flags) {
        RawReport reply = replyOf(request, 0x0220, field);
        reply.setU16(4, count);
        // The name field is 55 bytes, so longer names come back cut to 55 characters.
        reply.setText(6, name, 55);
        reply.setU8(61, flags);
        return reply;
    }

    // Reads a field and has the device acknowledge the read: returns the request.
    RawReport startRead(uint16_t id) {
        // Replies are delivered only after the acknowledgement, which is the usual order; one
        // description test reverses it on purpose.
        fields->readDataFieldValue(id, outcomes.callback());
        RawReport request = sentOne();
        acknowledge(request);
        return request;
    }

    // Value and description outcomes carry a Field in their std::any payload.
    static Fields::Field fieldOf(const Outcome& outcome) { return std::any_cast<Fields::Field>(outcome.payload); }

    Fields* fields = nullptr;
};

}  // namespace report_test
