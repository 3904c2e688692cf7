// Data fields read and written through a session against a simulated reader.
#include <cstring>

#include "reports/request/data_fields.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Field = req::DataFields::Field;
using Value = req::DataFields::Value;

// Cycles through a to z, so letters(150) is 150 predictable characters that need continuation
// chunks.
std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

class DataFieldsE2E : public E2ETest {
protected:
    // On top of the Kesta's own fields, adds a 150-byte text, a readable and writable counter, a
    // float, and a write-only text.
    void SetUp() override {
        E2ETest::SetUp();
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        ASSERT_EQ(kelvad_sim_set_field_text("K-1", 30, "longText", letters(150).c_str(), KELVAD_SIM_READABLE), 0);
        ASSERT_EQ(kelvad_sim_set_field_u32("K-1", 31, "counter", 0xDEADBEEF, KELVAD_SIM_READABLE | KELVAD_SIM_WRITABLE),
                  0);
        ASSERT_EQ(kelvad_sim_set_field_float("K-1", 32, "gain", 1.5f, KELVAD_SIM_READABLE), 0);
        ASSERT_EQ(kelvad_sim_set_field_text("K-1", 33, "secret", "hidden", KELVAD_SIM_WRITABLE), 0);
        device = open("kesta", "K-1");
        // The report belongs to the session, so the pointer is fetched again whenever the device
        // is reopened.
        fields = device->protocolHandler().requestHandler().getReport<req::DataFields>();
        ASSERT_NE(fields, nullptr);
    }
    std::optional<Outcome> read(uint16_t id) {
        OutcomeProbe probe;
        fields->readDataFieldValue(id, probe.callback());
        return probe.wait();
    }
    std::optional<Outcome> write(uint16_t id, uint32_t type, Value value) {
        OutcomeProbe probe;
        // The type goes in both as the type and as its byte form.
        fields->writeDataFieldValue(id, Field{"", std::move(value), type, static_cast<uint8_t>(type), 3},
                                    probe.callback());
        return probe.wait();
    }
    static std::string simText(uint16_t id) {
        char buffer[4096] = {};
        const int n = kelvad_sim_get_field("K-1", id, buffer, sizeof buffer);
        // The simulator returns a negative count for an unknown field, shown as <missing>.
        // Otherwise exactly n bytes are kept.
        return n < 0 ? std::string("<missing>") : std::string(buffer, static_cast<size_t>(n));
    }
    std::unique_ptr<HidSerialDevice> device;
    req::DataFields* fields = nullptr;
};

TEST_F(DataFieldsE2E, ListsEveryFieldTheReaderDescribes) {
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    fields->readDataFieldIds(probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_TRUE(fields->fieldIdsRead());
    const auto descriptions = traffic(KELVAD_SIM_FROM_DEVICE, 0x0220, mark);
    ASSERT_GE(descriptions.size(), 10u);
    // Every description reply carries, in its field at offset 4, the total number of descriptions.
    for (const auto& d : descriptions) EXPECT_EQ(d.u16(4), descriptions.size());

    const auto table = fields->fields();
    const struct {
        uint16_t id;
        const char* name;
        uint32_t type;
        uint8_t access;
    } expected[] = {
        {3, "identification", 2, 1}, {7, "requestQueueDepth", 1, 1}, {20, "deviceName", 2, 3},
        {21, "buzzerEnabled", 3, 3}, {30, "longText", 2, 1},         {31, "counter", 1, 3},
        {32, "gain", 4, 1},          {33, "secret", 2, 2},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        auto it = table.find(e.id);
        ASSERT_NE(it, table.end());
        EXPECT_EQ(it->second.name, e.name);
        EXPECT_EQ(it->second.type, e.type);
        EXPECT_EQ(it->second.access, e.access);
    }
    // The table has one entry per description, with no duplicates or extras.
    EXPECT_EQ(table.size(), descriptions.size());
}

TEST_F(DataFieldsE2E, ReadsEachKindOfValue) {
    const struct {
        uint16_t id;
        Value value;
        size_t chunks;  // 0x0030 continuations the reader sends
    } cases[] = {
        {3, std::string("Kesta SN: K-1 REF: QT KST 204"), 0},
        {30, letters(150), 2},
        {21, true, 0},
        {7, uint32_t{4}, 0},
        {31, uint32_t{0xDEADBEEF}, 0},
        {32, 1.5f, 0},
    };
    // From protocol version 3 on the engine reads field 7 itself whenever its
    // credit runs low, which would add replies for field 7 to the ones checked
    // here; on version 2 it reads it once, at the handshake.
    device.reset();
    ASSERT_EQ(kelvad_sim_set_api_version("K-1", 2), 0);
    device = open("kesta", "K-1");
    fields = device->protocolHandler().requestHandler().getReport<req::DataFields>();
    // Waits for the handshake's own read of field 7 to finish, so it does not add a second reply
    // to the count.
    ASSERT_TRUE(eventually([&] { return !device->protocolHandler().privateImpl().queueDepthReadInFlight(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const size_t mark = kelvad_sim_traffic_count();
        auto outcome = read(c.id);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const Field* field = payloadAs<Field>(outcome);
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field->value);
        EXPECT_EQ(*field->value, c.value);
        EXPECT_EQ(fields->dataField(c.id).value, c.value);
        std::vector<Traffic> replies;
        // Only replies for this field count; others may appear in the same window.
        for (auto& t : traffic(KELVAD_SIM_FROM_DEVICE, 0x0200, mark))
            if (t.u16(2) == c.id) replies.push_back(t);
        ASSERT_EQ(replies.size(), 1u);
        // Bit 0x10 of byte 4 flags that continuations follow, and it is set only for the 150-byte
        // text.
        EXPECT_EQ((replies[0].data[4] & 0x10) != 0, c.chunks > 0);
        const auto chunks = traffic(KELVAD_SIM_FROM_DEVICE, 0x0030, mark);
        ASSERT_EQ(chunks.size(), c.chunks);
        // Each continuation carries the same request bits, under mask 0x3F80, as the reply it
        // extends.
        for (const auto& chunk : chunks) EXPECT_EQ(chunk.rq() & 0x3F80, replies[0].rq() & 0x3F80);
    }
}

TEST_F(DataFieldsE2E, ReadsTheReaderRefusesFailWithItsCode) {
    auto unknown = read(99);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, Code::DeviceError2);
    EXPECT_FALSE(unknown->payload.has_value());
    // The refusal is logged twice: once as the reason and once with the report's return code.
    EXPECT_EQ(log.count("Read request for an unknown data field."), 1);
    EXPECT_EQ(log.count("Report 0x200 failed with return code 2 (unknown data field)."), 1);

    // Once described as not readable, a field is not asked for at all.
    OutcomeProbe described;
    // Reading the descriptions first lets the table know that field 33 is write-only.
    fields->readDataFieldIds(described.callback());
    ASSERT_TRUE(described.wait());
    const int sent = kelvad_sim_received_count(0x0200);
    OutcomeProbe probe;
    unsigned int requestId = 99;
    // The wrapper records the request id that the callback receives.
    fields->readDataFieldValue(33, [&, cb = probe.callback()](Code code, const std::any& payload, unsigned int id) {
        requestId = id;
        cb(code, payload, id);
    });
    // Waiting 0 ms works only because the refusal arrives inside readDataFieldValue itself.
    auto writeOnly = probe.wait(0ms);
    ASSERT_TRUE(writeOnly) << "refused at once";
    EXPECT_EQ(writeOnly->code, Code::Failed);
    // Id 0 means no request was made, and the 0x0200 count below confirms nothing went out.
    EXPECT_EQ(requestId, 0u);
    EXPECT_EQ(kelvad_sim_received_count(0x0200), sent);
}

// Protocol version 2 does not re-read the depth as reports go out, so the
// silent reader gets the field read itself and nothing else of 0x0200.
TEST(DataFieldsE2ETimeout, AReadNeverAcknowledgedTimesOut) {
    kelvad_sim_reset();
    LogCapture log;
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
    ASSERT_EQ(kelvad_sim_set_api_version("K-1", 2), 0);
    HidSerialDevice device(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Normal);
    // Waits until the handshake's depth read has finished, so its traffic lands before the mark.
    ASSERT_TRUE(eventually([&] { return device.protocolHandler().privateImpl().queueDepth().has_value(); }));
    // A 40 ms ack timeout keeps the six attempts short.
    device.protocolHandler().setAckTimeout(0x0200, 40ms);
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0200, 1), 0);
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    device.protocolHandler().requestHandler().getReport<req::DataFields>()->readDataFieldValue(3, probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Timeout);
    EXPECT_FALSE(outcome->payload.has_value());
    const auto reads = traffic(KELVAD_SIM_TO_DEVICE, 0x0200, mark);
    // The first send and five resends, all for field 3, and then the engine gives up once.
    ASSERT_EQ(reads.size(), 6u);
    for (const auto& r : reads) EXPECT_EQ(r.u16(2), 3);
    EXPECT_EQ(countPrefix(log, "Giving up on: 0x200"), 1);
    // The simulator saw no protocol violations during the retries.
    EXPECT_EQ(kelvad_sim_violations(), 0);
}

TEST_F(DataFieldsE2E, WritesReachTheReaderAndAreReadBack) {
    const struct {
        const char* name;
        uint16_t id;
        uint32_t type;
        Value value;
        bool multiPart;
    } cases[] = {
        {"short text", 20, 2, std::string("bench reader"), false},
        {"long text", 20, 2, letters(100), true},
        {"unsigned", 31, 1, uint32_t{123456}, false},
        {"boolean", 21, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = kelvad_sim_traffic_count();
        auto outcome = write(c.id, c.type, c.value);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        // The read-back refreshes the table.
        ASSERT_TRUE(eventually([&] { return fields->dataField(c.id).value == c.value; }));

        const auto writes = traffic(KELVAD_SIM_TO_DEVICE, 0x0210, mark);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].u16(2), c.id);
        // Only the 100-byte text sets the 0x10 multi-part flag.
        EXPECT_EQ(writes[0].data[4], c.multiPart ? 0x10 : 0x00);
        const auto chunks = traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark);
        if (c.multiPart) {
            ASSERT_EQ(chunks.size(), 1u);
            // The write report carries the first 52 bytes. The continuation gives offset 52 and
            // total 100, then the remaining 48 bytes from its byte 10 to byte 58.
            EXPECT_EQ(chunks[0].u32(2), 52u);
            EXPECT_EQ(chunks[0].u32(6), 100u);
            EXPECT_EQ(chunks[0].rq() & 0x3F80, writes[0].rq() & 0x3F80);
            const std::string text = std::get<std::string>(c.value);
            EXPECT_EQ(std::string(chunks[0].data.begin() + 10, chunks[0].data.begin() + 58), text.substr(52));
        } else {
            EXPECT_TRUE(chunks.empty());
        }
    }
    // Field 20 was last written with the long text, so the simulator holds all 100 letters.
    EXPECT_EQ(simText(20), letters(100));
    uint32_t counter = 0;
    // An unsigned field reads back as 4 bytes and a boolean as 1.
    ASSERT_EQ(kelvad_sim_get_field("K-1", 31, &counter, sizeof counter), 4);
    EXPECT_EQ(counter, 123456u);
    uint8_t buzzer = 1;
    ASSERT_EQ(kelvad_sim_get_field("K-1", 21, &buzzer, sizeof buzzer), 1);
    EXPECT_EQ(buzzer, 0);
}

TEST_F(DataFieldsE2E, WritesTheReaderRefusesSendNoContinuation) {
    const struct {
        const char* name;
        uint16_t id;
        std::string text;
    } cases[] = {{"short", 3, "x"}, {"multi-part", 3, letters(80)}, {"unknown field", 98, letters(80)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = kelvad_sim_traffic_count();
        auto outcome = write(c.id, 2, c.text);
        ASSERT_TRUE(outcome);
        // Field 3 is read-only and field 98 unknown, and both come back as DeviceError2.
        EXPECT_EQ(outcome->code, Code::DeviceError2);
        // No continuation follows a refused first part, even for the 80-byte texts.
        EXPECT_TRUE(traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark).empty());
    }
    // Only the two writes to field 3 log the read-only reason.
    EXPECT_EQ(log.count("Report 0x210 failed with return code 2 (data field is read-only)."), 2);
    EXPECT_EQ(simText(3), "Kesta SN: K-1 REF: QT KST 204");
}

TEST_F(DataFieldsE2E, AWriteOfAnUnknownTypeFailsAtOnce) {
    const int sent = kelvad_sim_received_count(0x0210);
    OutcomeProbe probe;
    // Type 9 is no known field type, so the write is refused before any report is built.
    fields->writeDataFieldValue(20, Field{"", Value{std::string("x")}, 9, 9, 3}, probe.callback());
    auto outcome = probe.wait(0ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_EQ(log.count("Unknown data field type: 9"), 1);
    // No 0x0210 reached the reader.
    EXPECT_EQ(kelvad_sim_received_count(0x0210), sent);
}

}  // namespace
}  // namespace kelvad_e2e
