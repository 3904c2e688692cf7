/*
 * Checks that the absorbance module read joins paged 0x0371 replies into one module list, and that
 * the wavelength read turns a 0x0330 reply into a list of positive values. Each module case sends
 * a read, acknowledges it and then delivers pages that carry the request's number. The callback's
 * outcomes and the listener calls are checked side by side. All cases in a table run against one
 * report object, so each read must end with the engine's request info empty before the next read
 * starts.
 */
#include "reports/request/abs_module_data.h"
#include "reports/request/abs_wavelength.h"
#include "tests/reports/report_fixture.h"

namespace report_test {
namespace {

using request::AbsModuleData;
using request::AbsWavelength;
using Modules = AbsModuleData::ModuleList;

// One page of a module reply: its place in the sequence, the page count it announces, and a slot
// index that becomes the decoded module's slotIndex, so the resulting list shows which page each
// entry came from.
struct Page {
    uint8_t seq;
    uint8_t seqLen;
    uint8_t slot;  // tells the pages apart
};

// Builds a 0x0371 page that answers the given request number, with seq at byte 2, the count at
// byte 3 and the slot at byte 4; every other byte is left as makeReport made it.
RawReport modulePage(uint16_t rqValue, const Page& p) {
    RawReport r = makeReport(0x0371, rqValue);
    r.setU8(2, p.seq);
    r.setU8(3, p.seqLen);
    r.setU8(4, p.slot);
    return r;
}

// Reduces a module list to its slot indices so that a case can compare the list's order with a
// plain vector.
std::vector<int> slotsOf(const Modules& modules) {
    std::vector<int> out;
    for (const auto& m : modules) out.push_back(m.slotIndex);
    return out;
}

class AbsModulesTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        // These are the ids the file sends: 0x0330 for the wavelength read, 0x0370 for the set-up
        // and 0x0371 for the module read.
        loadCapabilities({0x0330, 0x0370, 0x0371});
        modules = &create<AbsModuleData>();
    }
    // Sends a read and acknowledges it; returns the request as sent.
    RawReport startRead(Outcomes& out) {
        modules->sendRead(out.callback());
        const RawReport request = sentOne();
        // Pages are delivered only after this acknowledgement, so every case starts from a read
        // that is already waiting for 0x0371.
        acknowledge(request);
        return request;
    }
    // Delivers the pages to a read; answers after which page (1-based) the
    // read had its outcome, 0 when it has none.
    std::size_t deliverPages(const RawReport& request, const std::vector<Page>& pages, Outcomes& out) {
        std::size_t doneAt = 0;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            deliver(modulePage(request.rq(), pages[i]));
            // Only the first page after which an outcome exists is recorded. Later pages are still
            // delivered, so a case can show that they add no second outcome. For example, pages 0
            // and 2 of 3 give an outcome after the second page, so doneAt is 2.
            if (doneAt == 0 && out.size() > 0) doneAt = i + 1;
        }
        return doneAt;
    }
    AbsModuleData* modules = nullptr;
};

TEST_F(AbsModulesTest, PagesMakeOneListInPageOrderOnlyWhenEveryPageArrived) {
    struct Case {
        const char* name;
        std::vector<Page> pages;
        std::size_t doneAt;
        Code code;
        std::vector<int> slots;
    };
    // Traces: pages 0, 1, 0, 1 with counts 3 and then 2 drop slots 50 and 51 and end as 60, 61. A
    // second page 1 with slot 99 is ignored, so 71 stays. Page 2 of 3 arriving right after page 0
    // fails at once instead of waiting for page 1. Page 5 of 2, or a first page that is not 0,
    // also fails at once.
    const Case cases[] = {
        {"in order", {{0, 3, 10}, {1, 3, 11}, {2, 3, 12}}, 3, Code::Ok, {10, 11, 12}},
        {"one page", {{0, 1, 20}}, 1, Code::Ok, {20}},
        {"a count of 0 is one page", {{0, 0, 21}}, 1, Code::Ok, {21}},
        {"middle pages swapped", {{0, 4, 30}, {2, 4, 32}, {1, 4, 31}, {3, 4, 33}}, 4, Code::Ok, {30, 31, 32, 33}},
        {"last page before a middle one", {{0, 3, 40}, {2, 3, 42}}, 2, Code::Failed, {}},
        {"page 0 restarts the list", {{0, 3, 50}, {1, 3, 51}, {0, 2, 60}, {1, 2, 61}}, 4, Code::Ok, {60, 61}},
        {"a repeated page counts once", {{0, 3, 70}, {1, 3, 71}, {1, 3, 99}, {2, 3, 72}}, 4, Code::Ok, {70, 71, 72}},
        {"a page number beyond the count", {{0, 2, 80}, {5, 2, 85}}, 2, Code::Failed, {}},
        {"no page 0", {{1, 2, 91}}, 1, Code::Failed, {}},
    };
    int heard = 0;
    // The listener is added once, before the loop, so heard keeps counting across cases;
    // expectedHeard rises only for Ok cases, which shows that a failed read notifies no listener.
    modules->moduleListeners.add([&](const Modules&) { ++heard; });
    int expectedHeard = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes out;
        const RawReport request = startRead(out);
        EXPECT_EQ(deliverPages(request, c.pages, out), c.doneAt);
        const auto list = out.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, c.code);
        if (c.code == Code::Ok) {
            ++expectedHeard;
            // The payload is a std::any; any_cast throws if it holds another type, and that fails
            // the case.
            EXPECT_EQ(slotsOf(std::any_cast<Modules>(list[0].payload)), c.slots);
        } else {
            EXPECT_TRUE(payloadEmpty(list[0]));
        }
        EXPECT_EQ(heard, expectedHeard);
        // Ok and Failed reads alike must leave nothing pending, or the next case's read would meet
        // a leftover entry.
        EXPECT_TRUE(engine->requestInfo().empty());
    }
}

TEST_F(AbsModulesTest, AReaderThatKeepsSendingPagesNeverGrowsTheListPastItsCount) {
    Outcomes out;
    const RawReport request = startRead(out);
    // Page 0 announces 255 pages, numbered 0 to 254.
    deliver(modulePage(request.rq(), {0, 255, 0}));
    // Pages 1 to 253 go out four times each, 1012 deliveries in all. A list that appended every
    // page would reach 1013 entries, far past the count of 255.
    for (int round = 0; round < 4; ++round)
        for (uint8_t seq = 1; seq < 254; ++seq) deliver(modulePage(request.rq(), {seq, 255, seq}));
    EXPECT_EQ(out.size(), 0u);
    // Page 254 is the only page not yet seen; it completes the list at exactly 255 entries.
    deliver(modulePage(request.rq(), {254, 255, 254}));
    const auto list = out.list();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].code, Code::Ok);
    const auto result = std::any_cast<Modules>(list[0].payload);
    ASSERT_EQ(result.size(), 255u);
    EXPECT_EQ(result.back().slotIndex, 254);
}

TEST_F(AbsModulesTest, AResetDropsTheListOfAnInterruptedReply) {
    Outcomes first;
    const RawReport interrupted = startRead(first);
    deliver(modulePage(interrupted.rq(), {0, 2, 1}));
    bool cleared = false;
    // The clearState callback runs only once the engine is stepped; the interrupted read must end
    // as Aborted, not as Failed.
    engine->clearState([&] { cleared = true; });
    step();
    ASSERT_TRUE(cleared);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.list()[0].code, Code::Aborted);
    loadCapabilities({0x0371});

    // Without page 0 the reply can only be complete with what the old one left.
    Outcomes second;
    const RawReport request = startRead(second);
    // The old reply left page 0 with slot 1. Had that page been kept, this page would complete a
    // list of slots 1 and 2 as Ok.
    deliver(modulePage(request.rq(), {1, 2, 2}));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.list()[0].code, Code::Failed);
}

TEST_F(AbsModulesTest, APageIsDecodedFieldByField) {
    Outcomes out;
    const RawReport request = startRead(out);
    // A read request carries nothing past its header: bytes 2 to 61 are zero.
    for (std::size_t i = 2; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
    EXPECT_EQ(request.reportId(), 0x0371);

    // Page layout traced by the expectations below: ref 5-15, serial 16-27, date 28-38, mask 39,
    // wavelength u16 40, fwhm u16 42, ampacity 44, setup attempts u32 45, calibrated slot 49,
    // state 50.
    RawReport page = modulePage(request.rq(), {0, 2, 7});
    page.setText(5, "REF-1234567", 11);   // fills its field: no zero byte ends it
    page.setText(16, "SN0000000001", 12);
    // With a zero byte at the start of the date field, the text written from byte 29 is not read,
    // so productionDate is empty.
    page.setU8(28, 0);  // starts with a zero byte
    page.setText(29, "ignored", 10);
    page.setU8(39, 0xA5);
    // The values 65535 and 0xFFFFFFFE check that the u16 and u32 fields are read unsigned and at
    // their full width.
    page.setU16(40, 65535);
    page.setU16(42, 85);
    page.setU8(44, 25);
    page.setU32(45, 0xFFFFFFFE);
    page.setU8(49, 3);
    page.setU8(50, 2);
    page.setU8(51, 0xFF);  // not read
    deliver(page);
    RawReport second = modulePage(request.rq(), {1, 2, 8});
    // This text ends inside its 11-byte field, and the second page's date decodes into its own
    // module, not into the first module.
    second.setText(28, "2024-01-31", 11);
    deliver(second);

    const auto list = out.list();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].code, Code::Ok);
    const auto result = std::any_cast<Modules>(list[0].payload);
    ASSERT_EQ(result.size(), 2u);
    const auto& m = result[0];
    EXPECT_EQ(m.slotIndex, 7);
    EXPECT_EQ(m.refNumber, "REF-1234567");
    EXPECT_EQ(m.serialNumber, "SN0000000001");
    EXPECT_EQ(m.productionDate, "");
    EXPECT_EQ(m.maskSupportedPositions, 0xA5);
    EXPECT_EQ(m.wavelength, 65535);
    EXPECT_EQ(m.fwhm, 85);
    EXPECT_EQ(m.ampacity, 25);
    EXPECT_EQ(m.numSetupAttempts, 0xFFFFFFFEu);
    EXPECT_EQ(m.calibratedSlotIndex, 3);
    EXPECT_EQ(m.moduleState, 2);
    EXPECT_EQ(result[1].productionDate, "2024-01-31");
}

// The set-up goes out as 0x0370 and the read as 0x0371. Both are answered by 0x0371 pages, and the
// only difference the log line shows is the wait: 80000 ms for the set-up and 5000 ms for the
// read. A single page with count 1 completes either one.
TEST_F(AbsModulesTest, TheSetUpWaitsEightySecondsForItsPagesAndTheReadFive) {
    struct Case {
        const char* name;
        std::function<void(Outcomes&)> send;
        uint16_t requestId;
        const char* waitLine;
    };
    const Case cases[] = {
        {"set-up", [&](Outcomes& o) { modules->sendSetup(o.callback()); }, 0x0370,
         "Got ACK or expected reply, now waiting for 0x371 to arrive within 80000ms"},
        {"read", [&](Outcomes& o) { modules->sendRead(o.callback()); }, 0x0371,
         "Got ACK or expected reply, now waiting for 0x371 to arrive within 5000ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes out;
        c.send(out);
        const RawReport request = sentOne();
        EXPECT_EQ(request.reportId(), c.requestId);
        for (std::size_t i = 2; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
        acknowledge(request);
        EXPECT_EQ(logs.count(c.waitLine), 1);
        deliver(modulePage(request.rq(), {0, 1, 4}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.list()[0].code, Code::Ok);
    }
}

TEST_F(AbsModulesTest, ARefusedReadAnswersTheEnginesCode) {
    // No page is delivered: a non-zero acknowledgement code alone ends the read, and its outcome
    // code has the same numeric value.
    for (uint16_t code : {1, 2, 3, 4}) {
        SCOPED_TRACE(code);
        Outcomes out;
        modules->sendRead(out.callback());
        acknowledge(sentOne(), code);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.list()[0].code, static_cast<Code>(code));
    }
}

class AbsWavelengthTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        // The wavelength read needs only its own report id.
        loadCapabilities({0x0330});
    }
};

// A reply holds 30 int16 slots at bytes 2, 4, … 60, which fill bytes 2 to 61. Only values above 0
// are kept, in slot order.
TEST_F(AbsWavelengthTest, OnlyPositiveValuesAreWavelengths) {
    struct Case {
        const char* name;
        std::vector<int16_t> slots;  // the rest stay 0
        std::vector<int> wavelengths;
        const char* logLine;
    };
    std::vector<int16_t> full(30);
    std::vector<int> fullList(30);
    // The slots run from 32767 down to 32738, and the last one is set to 1, the smallest value
    // that is still kept, so all 30 slots come back. No log line is checked because that line
    // would list all 30 values.
    for (int k = 0; k < 30; ++k) full[k] = static_cast<int16_t>(fullList[k] = 32767 - k);
    full[29] = 1;
    fullList[29] = 1;
    const Case cases[] = {
        {"zeros and negatives between", {450, 540, 0, 620, -1}, {450, 540, 620}, "Available wavelengths: 450 540 620"},
        {"only zeros", {}, {}, "Available wavelengths: "},
        {"only negatives", {-32768, -405, -1}, {}, "Available wavelengths: "},
        {"every slot", full, fullList, nullptr},
        {"the last slot", [] { std::vector<int16_t> v(30); v[29] = 700; return v; }(), {700},
         "Available wavelengths: 700"},
    };
    auto& report = create<AbsWavelength>();
    std::vector<std::vector<int>> heard;
    report.wavelengthListeners.add([&](std::vector<int> list) {
        heard.push_back(list);
        list.push_back(-99);  // a listener's copy is its own
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        Outcomes out;
        report.sendRead(out.callback());
        const RawReport request = sentOne();
        EXPECT_EQ(request.reportId(), 0x0330);
        for (std::size_t i = 2; i < 62; ++i) EXPECT_EQ(request.u8(i), 0) << i;
        acknowledge(request);
        RawReport reply = makeReport(0x0330, request.rq());
        for (std::size_t k = 0; k < c.slots.size(); ++k) reply.setI16(2 + 2 * k, c.slots[k]);
        // The count is taken before delivery because two cases expect the same line, "Available
        // wavelengths: ", so only the difference tells whether this read logged it.
        const int logged = c.logLine ? logs.count(c.logLine) : 0;
        deliver(reply);
        const auto list = out.list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].code, Code::Ok);
        EXPECT_EQ(std::any_cast<std::vector<int>>(list[0].payload), c.wavelengths);
        // Each read calls the listener exactly once, with a list equal to the payload; the -99 the
        // listener appended to its own copy reached neither the payload nor heard.
        EXPECT_EQ(heard, (std::vector<std::vector<int>>{c.wavelengths}));
        if (c.logLine) {
            EXPECT_EQ(logs.count(c.logLine), logged + 1);
        }
    }
}

}  // namespace
}  // namespace report_test
