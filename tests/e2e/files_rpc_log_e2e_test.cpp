// The reader's files, RPC endpoints and own log stream through a session
// against a simulated reader.
#include <cstring>
#include <numeric>

#include "reports/request/files.h"
#include "reports/request/supported_rpcs.h"
#include "reports/response/diagnostics.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Bytes = std::vector<uint8_t>;
using Endpoints = req::SupportedRpcs::EndpointTable;

// Builds n characters by adding i % 26 to first, so letters(28) gives "a" to "z" and then "ab".
// With a first other than 'a' the run is not limited to letters: letters(3, 'y') gives "yz{".
std::string letters(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
    return s;
}

// Flags for a file the reader lets the host both read and write.
constexpr uint8_t RW = KELVAD_SIM_FILE_READABLE | KELVAD_SIM_FILE_WRITABLE;

class FilesE2E : public E2ETest {
protected:
    // Sets up the simulated reader's files before the session opens. The listing test expects five
    // entries: a 120-byte file (three 52-byte chunks), a name holding path segments, a write-only
    // empty file, a 60-character name of which only 51 characters come back, and a 300-byte file
    // (six chunks).
    void SetUp() override {
        E2ETest::SetUp();
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        setFile(1, "config.json", RW, pattern(120));
        setFile(2, "../../etc/passwd", KELVAD_SIM_FILE_READABLE, pattern(40, 3));
        setFile(3, "upload.bin", KELVAD_SIM_FILE_WRITABLE, {});
        setFile(4, std::string(60, 'n'), KELVAD_SIM_FILE_READABLE, {});
        setFile(5, "long.log", KELVAD_SIM_FILE_READABLE, pattern(300, 9));
        device = open("kesta", "K-1");
        // The pointer belongs to the session's request handler, so it is only used while device is
        // alive.
        files = device->protocolHandler().requestHandler().getReport<req::Files>();
        ASSERT_NE(files, nullptr);
    }
    // An empty content vector passes size 0, which gives the reader a file with no bytes.
    static void setFile(uint16_t id, const std::string& name, int flags, const Bytes& content) {
        ASSERT_EQ(kelvad_sim_set_file("K-1", id, name.c_str(), flags, content.data(), content.size()), 0);
    }
    // Starts a filenames read and waits for its outcome; an empty optional means no outcome came
    // in time.
    std::optional<Outcome> list() {
        OutcomeProbe probe;
        files->readFilenames(probe.callback());
        return probe.wait();
    }
    // Because of the trailing filenames read, every test that uses read() also refreshes the
    // host's file table afterwards.
    std::optional<Outcome> read(uint16_t id) {
        OutcomeProbe probe;
        files->readFile(id, probe.callback());
        auto outcome = probe.wait();
        // One more exchange lets whatever the reader still sent for this read
        // arrive: a second outcome would show up here.
        OutcomeProbe after;
        files->readFilenames(after.callback());
        EXPECT_TRUE(after.wait());
        EXPECT_EQ(probe.calls(), 1);
        return outcome;
    }
    // The flag is passed through unchanged; the simulator records true as write flag 1 and false
    // as 2.
    std::optional<Outcome> write(uint16_t id, Bytes content, bool flag) {
        OutcomeProbe probe;
        files->writeFile(id, std::move(content), flag, probe.callback());
        return probe.wait();
    }
    // Reads the simulator's copy into a 4096-byte buffer and trims it to the returned length; a
    // negative return yields an empty vector.
    static Bytes simContent(uint16_t id) {
        Bytes b(4096);
        const int n = kelvad_sim_get_file("K-1", id, b.data(), b.size());
        b.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return b;
    }
    std::unique_ptr<HidSerialDevice> device;
    req::Files* files = nullptr;
};

TEST_F(FilesE2E, ListsTheReadersFiles) {
    auto outcome = list();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_FALSE(outcome->payload.has_value());
    EXPECT_TRUE(files->filenamesRead());
    // File 4 was created with a 60-character name, but the listing is expected to hold only its
    // first 51 characters.
    const struct {
        uint16_t id;
        std::string name;
        uint32_t size;
        bool readable, writable;
    } expected[] = {
        {1, "config.json", 120, true, true},
        // A name is text from the reader, kept as it came.
        {2, "../../etc/passwd", 40, true, false},
        {3, "upload.bin", 0, false, true},
        {4, std::string(51, 'n'), 0, true, false},
        {5, "long.log", 300, true, false},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const auto f = files->file(e.id);
        EXPECT_EQ(f.name, e.name);
        EXPECT_EQ(f.size, e.size);
        EXPECT_EQ(f.readable, e.readable);
        EXPECT_EQ(f.writable, e.writable);
    }
    // The id list and the file table must both hold all five entries.
    EXPECT_EQ(files->fileIds().size(), 5u);
    EXPECT_EQ(files->files().size(), 5u);
}

TEST_F(FilesE2E, AListOfNoFilesCompletesEmpty) {
    // With every file removed, the listing reply has a count of 0.
    for (uint16_t id = 1; id <= 5; ++id) ASSERT_EQ(kelvad_sim_remove_file("K-1", id), 0);
    auto outcome = list();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_TRUE(files->fileIds().empty()) << "the count-0 reply names no file";
}

// Each file arrives in 52-byte chunks from report 0x0030, so the chunk count is (size + 51) / 52.
// For example, 104 gives 155 / 52 = 2, 40 gives 1, 120 gives 3 and 300 gives 6.
TEST_F(FilesE2E, ReadsAFileWhole) {
    ASSERT_TRUE(list());
    const struct {
        const char* name;
        uint16_t id;
        size_t size;
    } cases[] = {
        {"exactly two chunks, not listed", 6, 104},
        {"one chunk", 2, 40},
        {"three chunks", 1, 120},
        {"six chunks", 5, 300},
    };
    // File 6 is added after the listing, so the host does not know it. The read is still sent,
    // logs the unknown-file line once and returns the content.
    setFile(6, "even.bin", KELVAD_SIM_FILE_READABLE, pattern(104, 5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Traffic is counted from this mark, so only this case's chunks are counted. The extra
        // listing inside read() does not use 0x0030.
        const size_t mark = kelvad_sim_traffic_count();
        auto outcome = read(c.id);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const auto* content = payloadAs<Bytes>(outcome);
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(*content, simContent(c.id));
        EXPECT_EQ(content->size(), c.size);
        EXPECT_EQ(traffic(KELVAD_SIM_FROM_DEVICE, 0x0030, mark).size(), (c.size + 51) / 52);
    }
    EXPECT_EQ(log.count("Read request for an unknown file."), 1) << "only file 6 was not listed";
    // The logged name is the listed text, path segments included.
    EXPECT_EQ(log.count("Reading data file ../../etc/passwd"), 1);
}

// File 4 is listed as readable but has no content; its read ends Failed with no payload.
TEST_F(FilesE2E, AnEmptyFileFailsItsRead) {
    ASSERT_TRUE(list());
    auto outcome = read(4);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_FALSE(outcome->payload.has_value());
    EXPECT_TRUE(files->file(4).readable);
}

// Content the reader sends out of place, with a size it did not announce, or
// a size far beyond what it has: the read fails at once and a read after it
// gets its own content only.
TEST_F(FilesE2E, ContentOutOfPlaceFailsTheRead) {
    // fault and chunk choose which chunk the simulator disturbs. announced is the size the reader
    // claims, and -1 is passed where only the chunk fault is under test. The last two cases claim
    // 60 and 121 bytes for 120 real bytes.
    const struct {
        const char* name;
        int fault;
        int chunk;
        long long announced;
    } cases[] = {
        {"a chunk left out", KELVAD_SIM_CHUNK_GAP, 1, -1},
        {"two chunks swapped", KELVAD_SIM_CHUNK_SWAP, 0, -1},
        {"the first chunk left out", KELVAD_SIM_CHUNK_GAP, 0, -1},
        {"4 GiB announced", KELVAD_SIM_CHUNK_OK, 0, 0xFFFFFFFFLL},
        {"less announced than sent", KELVAD_SIM_CHUNK_OK, 0, 60},
        {"more announced than sent", KELVAD_SIM_CHUNK_OK, 0, 121},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the fault and the announced size are set in every case, including
        // KELVAD_SIM_CHUNK_OK and -1 where that part is not under test.
        ASSERT_EQ(kelvad_sim_set_file_chunk_fault("K-1", 1, c.fault, c.chunk), 0);
        ASSERT_EQ(kelvad_sim_set_file_announced_size("K-1", 1, c.announced), 0);
        // Each faulty read must add exactly one warning to this baseline.
        const int warned = log.countContaining(HidLogLevel::Warning, "File content chunk at offset");
        auto outcome = read(1);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Failed);
        EXPECT_FALSE(outcome->payload.has_value());
        EXPECT_EQ(log.countContaining(HidLogLevel::Warning, "File content chunk at offset"), warned + 1);

        // A clean read of file 2 right after must get exactly file 2's bytes, with nothing left
        // over from the failed read of file 1.
        auto next = read(2);
        ASSERT_TRUE(next);
        ASSERT_EQ(next->code, Code::Ok);
        EXPECT_EQ(*payloadAs<Bytes>(next), simContent(2));
    }
    // None of the content faults closes the session.
    EXPECT_TRUE(device->isOpen());
}

TEST_F(FilesE2E, AnUnknownIdStaysReadable) {
    // Counts the read-file requests the reader has received. Both attempts below must reach the
    // reader, even for an id the host never listed.
    const int sent = kelvad_sim_received_count(0x0240);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto outcome = read(77);
        ASSERT_TRUE(outcome);
        // DeviceError2 comes from the reader's reply. The host sent the request even though it did
        // not know the id.
        EXPECT_EQ(outcome->code, Code::DeviceError2) << "the reader refused it, the host did not";
    }
    EXPECT_EQ(kelvad_sim_received_count(0x0240), sent + 2);
    EXPECT_EQ(log.count("Read request for an unknown file."), 2);
    EXPECT_EQ(log.count("Reading data file "), 2);
    // The listing that read() does afterwards shows the reader never adds 77 to the host's table.
    const auto ids = files->fileIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 77), 0);
}

// File 3 is write-only, so the host answers on the spot and sends no request to the reader.
TEST_F(FilesE2E, AWriteOnlyFileIsNotAskedFor) {
    ASSERT_TRUE(list());
    const int sent = kelvad_sim_received_count(0x0240);
    OutcomeProbe probe;
    // Starts at 99 so that a callback reporting request id 0 is visible.
    unsigned int requestId = 99;
    files->readFile(3, [&, cb = probe.callback()](Code code, const std::any& payload, unsigned int id) {
        requestId = id;
        cb(code, payload, id);
    });
    // A 0 ms wait succeeds only if the callback has already run inside readFile.
    auto outcome = probe.wait(0ms);
    ASSERT_TRUE(outcome) << "refused at once";
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_EQ(requestId, 0u);
    EXPECT_EQ(log.count("Skipping read of write-only file 0x3"), 1);
    EXPECT_EQ(kelvad_sim_received_count(0x0240), sent);
}

// Writes go to file 3. The content is sent in 52-byte chunks, so an empty write sends the request
// and no chunks.
TEST_F(FilesE2E, WritesReachTheReader) {
    const struct {
        const char* name;
        size_t size;
        bool flag;
    } cases[] = {
        {"two chunks", 100, true},
        {"one full chunk", 52, false},
        {"many chunks", 1000, true},
        {"empty", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = kelvad_sim_traffic_count();
        // Seeds the pattern with the size, so each case writes different bytes.
        const Bytes content = pattern(c.size, static_cast<uint8_t>(c.size));
        auto outcome = write(3, content, c.flag);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        EXPECT_EQ(simContent(3), content);
        EXPECT_EQ(kelvad_sim_file_write_flags("K-1", 3), c.flag ? 1 : 2);

        // Exactly one write request is sent. It carries the file id as a u16 at byte 2 and the
        // total size as a u32 at byte 5.
        const auto requests = traffic(KELVAD_SIM_TO_DEVICE, 0x0250, mark);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].u16(2), 3);
        EXPECT_EQ(requests[0].u32(5), c.size);
        const auto chunks = traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark);
        ASSERT_EQ(chunks.size(), (c.size + 51) / 52);
        for (size_t k = 0; k < chunks.size(); ++k) {
            // Each chunk carries its offset (52 * k) at byte 2 and the whole size at byte 6. For
            // the 100-byte case that gives offsets 0 and 52, both with size 100.
            EXPECT_EQ(chunks[k].u32(2), 52 * k);
            EXPECT_EQ(chunks[k].u32(6), c.size);
            // 0x3F80 keeps bits 7 to 13, where the request number sits, so each chunk must carry
            // the write request's number.
            EXPECT_EQ(chunks[k].rq() & 0x3F80, requests[0].rq() & 0x3F80) << "under the write's request";
        }
    }
}

// File 2 is not writable on the reader. The reader refuses the write request, no chunk follows,
// and the file keeps its 40 bytes.
TEST_F(FilesE2E, ARefusedWriteSendsNoContent) {
    const size_t mark = kelvad_sim_traffic_count();
    auto outcome = write(2, pattern(100), true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::DeviceError2);
    EXPECT_FALSE(outcome->payload.has_value());
    EXPECT_TRUE(traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark).empty());
    EXPECT_EQ(simContent(2), pattern(40, 3));
}

class RpcE2E : public E2ETest {
protected:
    // Registers three endpoints. Endpoint 7 answers every call with return code 4 and the text
    // "motor busy", which the host reports as DeviceError4 and logs with that text.
    void SetUp() override {
        E2ETest::SetUp();
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 0), 0);
        ASSERT_EQ(kelvad_sim_set_rpc_endpoint("K-1", 1, "selfTest", 0, 0, nullptr), 0);
        ASSERT_EQ(kelvad_sim_set_rpc_endpoint("K-1", 2, "resetCounters", 0x01, 0, nullptr), 0);
        ASSERT_EQ(kelvad_sim_set_rpc_endpoint("K-1", 7, "park", 0, 4, "motor busy"), 0);
        device = open("kesta", "K-1");
        rpcs = device->protocolHandler().requestHandler().getReport<req::SupportedRpcs>();
        ASSERT_NE(rpcs, nullptr);
    }
    std::optional<Outcome> list() {
        OutcomeProbe probe;
        rpcs->sendRead(probe.callback());
        return probe.wait();
    }
    std::optional<Outcome> call(uint16_t id) {
        OutcomeProbe probe;
        rpcs->execute(id, probe.callback());
        return probe.wait();
    }
    std::unique_ptr<HidSerialDevice> device;
    req::SupportedRpcs* rpcs = nullptr;
};

TEST_F(RpcE2E, ListsAndCallsEndpoints) {
    int listenerCalls = 0;
    // Counts table notifications; one listing must notify exactly once.
    rpcs->addListener([&](const Endpoints&) { ++listenerCalls; });
    auto listed = list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->code, Code::Ok);
    // The table is compared to the endpoints in id order, 1, 2 and 7.
    const Endpoints expected{{1, "selfTest"}, {2, "resetCounters"}, {7, "park"}};
    ASSERT_NE(payloadAs<Endpoints>(listed), nullptr);
    EXPECT_EQ(*payloadAs<Endpoints>(listed), expected);
    EXPECT_EQ(rpcs->endpoints(), expected);
    EXPECT_TRUE(rpcs->endpointsRead());
    EXPECT_EQ(listenerCalls, 1);

    const struct {
        uint16_t id;
        Code code;
    } cases[] = {{1, Code::Ok}, {2, Code::Ok}, {7, Code::DeviceError4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const size_t mark = kelvad_sim_traffic_count();
        auto outcome = call(c.id);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.code);
        EXPECT_FALSE(outcome->payload.has_value());
        EXPECT_EQ(kelvad_sim_rpc_calls("K-1", c.id), 1);
        // Each call sends one 0x0290 request, with the endpoint id at byte 2 and bytes 4 to 61 all
        // zero.
        const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0290, mark);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].u16(2), c.id);
        for (size_t i = 4; i < 62; ++i) EXPECT_EQ(sent[0].data[i], 0) << "byte " << i;
    }
    EXPECT_EQ(log.count("Report 0x290 failed with return code 4 (motor busy)."), 1);
}

// An execute for an endpoint missing from the host's table is refused at once with request id 0.
// Before any listing the table is empty, so even endpoint 1 is refused.
TEST_F(RpcE2E, AnEndpointNotListedFailsAtOnce) {
    const struct {
        const char* name;
        bool listFirst;
        uint16_t id;
    } cases[] = {{"before any list", false, 1}, {"not in the list", true, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.listFirst) {
            ASSERT_TRUE(list());
        }
        const int sent = kelvad_sim_received_count(0x0290);
        OutcomeProbe probe;
        unsigned int requestId = 99;
        rpcs->execute(c.id, [&, cb = probe.callback()](Code code, const std::any& payload, unsigned int id) {
            requestId = id;
            cb(code, payload, id);
        });
        auto outcome = probe.wait(0ms);
        ASSERT_TRUE(outcome) << "answered at once";
        EXPECT_EQ(outcome->code, Code::Failed);
        EXPECT_EQ(requestId, 0u);
        EXPECT_EQ(kelvad_sim_received_count(0x0290), sent);
        // The id appears in decimal at the end of the logged line.
        EXPECT_EQ(log.count("Execution requested for an unknown endpoint. SKipping request: " + std::to_string(c.id)),
                  1);
    }
}

TEST_F(RpcE2E, AReaderWithoutEndpointsListsNone) {
    // Closes the K-1 session before a second reader, with no endpoints registered, is attached and
    // opened.
    device.reset();
    ASSERT_GE(kelvad_sim_attach("kesta", "K-2", 0), 0);
    device = open("kesta", "K-2");
    rpcs = device->protocolHandler().requestHandler().getReport<req::SupportedRpcs>();
    auto listed = list();
    ASSERT_TRUE(listed);
    // A reader with no endpoints still answers Ok, with an empty table as payload.
    EXPECT_EQ(listed->code, Code::Ok);
    ASSERT_NE(payloadAs<Endpoints>(listed), nullptr);
    EXPECT_TRUE(payloadAs<Endpoints>(listed)->empty());
    EXPECT_TRUE(rpcs->endpoints().empty());
}

// The reader's own log messages, sent with requester 0x8000 or 0xC000.
class DeviceLogE2E : public E2ETest {
protected:
    void SetUp() override {
        E2ETest::SetUp();
        device = attachAndOpen("kesta", "K-1");
        diagnostics = device->protocolHandler().responseHandler().getReport<rpt::response::Diagnostics>();
        ASSERT_NE(diagnostics, nullptr);
        // The handler's writes and the test's reads of handled both lock mutex, so handledCopy
        // returns a consistent snapshot.
        diagnostics->addHandler(1, [this](uint8_t level, const std::string& text) {
            std::lock_guard lock(mutex);
            handled.emplace_back(level, text);
        });
        // Traffic before this mark, including the session's opening exchange, is ignored by acks()
        // and chunksSent().
        mark = kelvad_sim_traffic_count();
    }
    void TearDown() override {
        // Closes the session before the base fixture's teardown runs.
        device.reset();
        E2ETest::TearDown();
    }
    std::vector<LogCapture::Line> deviceLines() const {
        std::vector<LogCapture::Line> out;
        for (auto& line : log.lines())
            if (line.category == "kvd.devices.kelvad.hiddevice.devicelog") out.push_back(line);
        return out;
    }
    // The acknowledgements of log chunks the reader saw since the test began.
    std::vector<Traffic> acks() const {
        // Only 0x0020 reports whose u16 at byte 2 is 0x0070 acknowledge log chunks; other
        // acknowledgements are skipped.
        std::vector<Traffic> out;
        for (auto& t : traffic(KELVAD_SIM_TO_DEVICE, 0x0020, mark))
            if (t.u16(2) == 0x0070) out.push_back(t);
        return out;
    }
    std::vector<Traffic> chunksSent() const { return traffic(KELVAD_SIM_FROM_DEVICE, 0x0070, mark); }
    // Polls until every log chunk the reader sent has a matching acknowledgement; returns false if
    // the timeout passes first.
    bool allAcknowledged(std::chrono::milliseconds timeout = 5000ms) const {
        return eventually([&] { return acks().size() == chunksSent().size(); }, timeout);
    }
    std::vector<std::pair<uint8_t, std::string>> handledCopy() {
        std::lock_guard lock(mutex);
        return handled;
    }

    std::unique_ptr<HidSerialDevice> device;
    rpt::response::Diagnostics* diagnostics = nullptr;
    size_t mark = 0;
    std::mutex mutex;
    std::vector<std::pair<uint8_t, std::string>> handled;
};

// Levels map as follows: 8 is Error, 4 is Warning, 2 is Info, and 1 and 3 are Debug. Text is split
// into 50-character chunks, so 120 characters take 3 chunks, 50 take 1, 51 take 2, and the empty
// text still takes 1.
TEST_F(DeviceLogE2E, MessagesAreLoggedWithTheReadersLevel) {
    const struct {
        const char* name;
        std::string text;
        int level;
        HidLogLevel logged;
    } cases[] = {
        {"three chunks", letters(120), 4, HidLogLevel::Warning},
        {"one chunk", "motor 2 stalled", 8, HidLogLevel::Error},
        {"exactly one chunk", letters(50, 'A'), 2, HidLogLevel::Info},
        {"one more than a chunk", letters(51, 'B'), 1, HidLogLevel::Debug},
        {"level 3", "temperature ok", 3, HidLogLevel::Debug},
        {"empty", "", 2, HidLogLevel::Info},
    };
    uint8_t requestNo = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = deviceLines().size();
        const size_t ackedBefore = acks().size();
        // Each case uses a fresh request number, 1 to 6, in bits 7 and up, under requester bit
        // 0x8000.
        const auto rqBits = static_cast<uint16_t>(0x8000 | (requestNo++ << 7));
        ASSERT_EQ(kelvad_sim_send_log("K-1", rqBits, c.level, c.text.c_str()), 0);
        // The handlers hear a message after it was logged.
        ASSERT_TRUE(eventually([&] { return handledCopy().size() == before + 1; }));
        ASSERT_EQ(deviceLines().size(), before + 1);
        const auto line = deviceLines().back();
        EXPECT_EQ(line.message, c.text);
        EXPECT_EQ(line.level, c.logged);
        EXPECT_EQ(handledCopy().back(), std::make_pair(static_cast<uint8_t>(c.level), c.text));

        ASSERT_TRUE(allAcknowledged());
        const auto seen = acks();
        // Rounds up to whole 50-character chunks, with a minimum of one so that the empty message
        // still counts.
        const size_t chunks = std::max<size_t>(1, (c.text.size() + 49) / 50);
        ASSERT_EQ(seen.size(), ackedBefore + chunks);
        for (size_t k = 0; k < chunks; ++k) {
            const auto& ack = seen[ackedBefore + k];
            EXPECT_EQ(ack.u16(4), 0) << "accepted";
            // The acknowledgement echoes the message's bits with the chunk index k in the low
            // bits.
            EXPECT_EQ(ack.rq(), rqBits | k) << "the chunk's own message field";
        }
    }
    // Every case, the empty message included, adds exactly one line.
    EXPECT_EQ(deviceLines().size(), std::size(cases));
}

TEST_F(DeviceLogE2E, InterleavedMessagesArePutTogetherApart) {
    const struct {
        uint16_t rq;
        std::string text;
    } messages[] = {
        {0x8000 | (3 << 7), letters(140, 'a')},
        {0xC000 | (3 << 7), letters(140, 'A')},  // another requester, same requestNo
        {0x8000 | (4 << 7), letters(140, '0' - 10)},
    };
    // Sends chunk k of every message in turn, so the three 140-character messages (chunks of 50,
    // 50 and 40) arrive interleaved. The first two differ only in requester bits 0x8000 and
    // 0xC000.
    for (int k = 0; k < 3; ++k) {
        for (const auto& m : messages) ASSERT_EQ(kelvad_sim_send_log_chunks("K-1", m.rq, 2, m.text.c_str(), -1, &k, 1), 0);
    }
    ASSERT_TRUE(eventually([&] { return deviceLines().size() == 3; }));
    for (const auto& m : messages) {
        SCOPED_TRACE(m.rq);
        int found = 0;
        // Each text must come out as exactly one whole line, never mixed with another message's
        // chunks.
        for (const auto& line : deviceLines()) found += line.message == m.text;
        EXPECT_EQ(found, 1);
    }
    ASSERT_TRUE(allAcknowledged());
    // Three messages of three chunks each give nine acknowledgements.
    EXPECT_EQ(acks().size(), 9u);
}

// A chunk that does not continue its message drops the message; the chunks
// are still acknowledged, and the next message under the same numbers is
// put together as sent.
TEST_F(DeviceLogE2E, AMessageWithChunksOutOfPlaceIsDropped) {
    const struct {
        const char* name;
        std::vector<int> chunks;
    } cases[] = {
        {"out of order", {0, 2, 1, 3}},
        {"a gap", {0, 1, 3}},
        {"a chunk twice", {0, 1, 1, 2, 3}},
        {"no first chunk", {1, 2, 3}},
    };
    // The 200-character text makes four chunks, 0 to 3. Every case reuses the same requester and
    // request number, so the following message must not pick up leftover chunks.
    const uint16_t rqBits = 0x8000 | (9 << 7);
    const std::string garbled = letters(200, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = deviceLines().size();
        ASSERT_EQ(kelvad_sim_send_log_chunks("K-1", rqBits, 4, garbled.c_str(), -1, c.chunks.data(), c.chunks.size()),
                  0);
        const std::string next = "after " + std::string(c.name);
        ASSERT_EQ(kelvad_sim_send_log("K-1", rqBits, 4, next.c_str()), 0);
        // The clean message sent under the same bits must be the only new line; the disturbed
        // message logs nothing.
        ASSERT_TRUE(eventually([&] { return deviceLines().size() > before; }));
        ASSERT_TRUE(allAcknowledged());
        const auto lines = deviceLines();
        ASSERT_EQ(lines.size(), before + 1) << lines.back().message;
        EXPECT_EQ(lines.back().message, next);
    }
    EXPECT_EQ(log.countContaining(HidLogLevel::Warning, "Device log message dropped"), 3);
}

TEST_F(DeviceLogE2E, AMessageThatNeverEndsStaysWithinTheBound) {
    // 1400 chunks of 50 characters are sent with an announced length of 0xFFFFFFFF, so the message
    // never completes by size.
    constexpr size_t chunks = 1400;  // 70000 characters
    const std::string text = letters(chunks * 50);
    std::vector<int> order(chunks);
    std::iota(order.begin(), order.end(), 0);
    ASSERT_EQ(kelvad_sim_send_log_chunks("K-1", 0x8000 | (5 << 7), 2, text.c_str(), 0xFFFFFFFFLL, order.data(),
                                         order.size()),
              0);
    // Every one of the 1400 chunks must still be acknowledged, which needs a longer wait.
    ASSERT_TRUE(allAcknowledged(30000ms)) << acks().size() << " of " << chunks << " acknowledged";
    EXPECT_EQ(acks().size(), chunks);
    const auto lines = deviceLines();
    ASSERT_EQ(lines.size(), 1u) << "what came before the bound, as one line";
    // The one logged line is capped at MaxMessageSize and is an unchanged prefix of the text.
    EXPECT_LE(lines[0].message.size(), rpt::response::Diagnostics::MaxMessageSize);
    EXPECT_EQ(lines[0].message, text.substr(0, lines[0].message.size()));
    // The cut falls within the last 50-character chunk before the bound.
    EXPECT_GT(lines[0].message.size(), rpt::response::Diagnostics::MaxMessageSize - 50);
}

}  // namespace
}  // namespace kelvad_e2e
