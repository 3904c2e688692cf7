// A reply page that answers no pending, acknowledged request belongs to an
// exchange that has ended: no report that collects the pages of a reply may
// store it or hand it on as part of another request's answer.
#include <functional>
#include <string>

#include "reports/request/abs_module_data.h"
#include "reports/request/data_fields.h"
#include "reports/request/files.h"
#include "reports/request/supported_rpcs.h"
#include "reports/request/tarvo_trigger_measurement.h"
#include "tests/reports/abs_measurement_fixture.h"

namespace report_test {
namespace {

constexpr uint16_t kStrayIndex = 9;
constexpr uint16_t kOwnIndex = 1;
const std::string kUnexpectedReply = "Got an unexpected reply, dropped";

// One entry of a list the reader answers entry by entry (index at byte 2, count at byte 4).
RawReport listEntry(uint16_t reportId, uint16_t rqValue, uint16_t index) {
    RawReport r = makeReport(reportId, rqValue);
    r.setU16(2, index);
    r.setU16(4, 1);
    r.setU8(61, 0x80);  // readable, where the list says so
    return r;
}

class StrayReplyTest : public AbsMeasurementTest {
protected:
    void restart() {
        makeEngine(false);
        loadCapabilities({0x0200, 0x0220, 0x0240, 0x0260, 0x0280, 0x0290, 0x0320, 0x0371, 0x0500});
        // Protocol version 1 takes a description for the request still waiting
        // for its acknowledgement; the readers speak version 3.
        d().applyDeviceApiVersion(3);
        d().setQueueDepth(100);
    }

    struct Case {
        const char* name;
        std::function<void(Outcomes&)> send;
        // The reply to the request with this rq; `stray`: another exchange's, with other conten
        std::function<std::vector<RawReport>(uint16_t rqValue, bool stray)> reply;
        // The request's outcome and the report's state hold its own reply and nothing of the stray page.
        std::function<bool(const Outcome&)> onlyOwn;
        Code expected;
        std::string logged;
    };

    request::TarvoTriggerMeasurement* tarvo = nullptr;
    request::AbsModuleData* modules = nullptr;
    std::vector<int> moduleSlotsTold;
    request::Files* files = nullptr;
    request::SupportedRpcs* rpcs = nullptr;
    request::DataFields* fields = nullptr;
};

template <typename Table>
bool holdsOnlyOwn(const Table& table) {
    return table.count(kOwnIndex) == 1 && table.count(kStrayIndex) == 0;
}

TEST_F(StrayReplyTest, APageNoAcknowledgedRequestWaitsForIsNeitherStoredNorHandedOn) {
    auto listCase = [](const char* name, uint16_t reportId, auto send, auto table) {
        return Case{name, send,
                    [reportId](uint16_t rqValue, bool stray) {
                        return std::vector<RawReport>{listEntry(reportId, rqValue, stray ? kStrayIndex : kOwnIndex)};
                    },
                    [table](const Outcome&) { return holdsOnlyOwn(table()); }, Code::Ok,
                    kUnexpectedReply};
    };
    const Case cases[] = {
        {"tarvo measurement",
         [this](Outcomes& heard) {
             tarvo = &create<request::TarvoTriggerMeasurement>();
             tarvo->trigger(450, 0, 1, heard.callback());
         },
         [](uint16_t rqValue, bool stray) {
             std::vector<RawReport> pages;
             const RawReport request = makeReport(0x0320, rqValue);
             for (int number = 0; number < 8; ++number)
                 pages.push_back(page(request, number, 8, 450, 0, 0x01, stray ? 500.0f : 0.0f));
             return pages;
         },
         [](const Outcome& outcome) {
             const Plates* plates = platesOf(outcome);
             return plates != nullptr && *plates == Plates{expectedPlate()};
         },
         Code::Ok, "Got unexpected tarvo_measurement_in_t report."},
        {"module read",
         [this](Outcomes& heard) {
             modules = &create<request::AbsModuleData>();
             modules->moduleListeners.add([this](const request::AbsModuleData::ModuleList& list) {
                 for (const auto& m : list) moduleSlotsTold.push_back(m.slotIndex);
             });
             modules->sendRead(heard.callback());
         },
         [](uint16_t rqValue, bool stray) {
             RawReport r = makeReport(0x0371, rqValue);
             r.setU8(2, 0);
             r.setU8(3, 1);
             r.setU8(4, static_cast<uint8_t>(stray ? kStrayIndex : kOwnIndex));
             return std::vector<RawReport>{r};
         },
         [this](const Outcome&) { return moduleSlotsTold == std::vector<int>{kOwnIndex}; },
         Code::Ok, kUnexpectedReply},
        listCase(
            "file list", 0x0260,
            [this](Outcomes& heard) {
                files = &create<request::Files>();
                files->readFilenames(heard.callback());
            },
            [this] { return files->files(); }),
        // A read reply of size 0 fails the read; a stray one must not mark another file readable.
        {"file read",
         [this](Outcomes& heard) {
             files = &create<request::Files>();
             files->readFile(kOwnIndex, heard.callback());
         },
         [](uint16_t rqValue, bool stray) {
             RawReport r = makeReport(0x0240, rqValue);
             r.setU16(2, stray ? kStrayIndex : kOwnIndex);
             return std::vector<RawReport>{r};
         },
         [this](const Outcome&) { return holdsOnlyOwn(files->files()); }, Code::Failed,
         kUnexpectedReply},
        listCase(
            "endpoint list", 0x0280,
            [this](Outcomes& heard) {
                rpcs = &create<request::SupportedRpcs>();
                rpcs->sendRead(heard.callback());
            },
            [this] { return rpcs->endpoints(); }),
        listCase(
            "data field descriptions", 0x0220,
            [this](Outcomes& heard) {
                fields = &create<request::DataFields>();
                fields->readDataFieldIds(heard.callback());
            },
            [this] { return fields->fields(); }),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        moduleSlotsTold.clear();
        Outcomes heard;
        c.send(heard);
        const RawReport request = sentOne();
        const int loggedBefore = logs.countContaining(c.logged);
        // A page of an ended exchange arrives before the reader acknowledged
        // the request: no request waits for it yet.
        deliver(c.reply(request.rq(), true).front());
        EXPECT_EQ(logs.countContaining(c.logged), loggedBefore + 1);
        EXPECT_TRUE(heard.list().empty());
        acknowledge(request);
        for (const RawReport& part : c.reply(request.rq(), false)) deliver(part);
        EXPECT_TRUE(written().empty()) << "nothing is asked for again";
        const auto list = heard.list();
        EXPECT_EQ(list.size(), 1u);
        if (list.size() != 1) continue;
        EXPECT_EQ(list[0].code, c.expected);
        EXPECT_TRUE(c.onlyOwn(list[0]));
        EXPECT_EQ(logs.countContaining("Unhandled report received"), 0);
    }
}

}  // namespace
}  // namespace report_test
