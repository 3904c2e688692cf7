// The number of a request sent more than once stays out of use while an
// answer to one of its transmissions may still come, and no longer.
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace engine_test {
namespace {

enum class Answer { Accepted, Refused, Reply };

class HeldNumberTest : public EngineTest {
protected:
    // Sends a request of 0x0310 twice (its first acknowledgement is late) and
    // returns what was written.
    std::vector<RawReport> sendTwice(std::chrono::milliseconds ackTimeout, std::chrono::milliseconds dataTimeout) {
        loadCapabilities({0x0310});
        d().applyDeviceApiVersion(3);
        d().setQueueDepth(100);
        engine->setAckTimeout(0x0310, ackTimeout);
        engine->setDataTimeout(0x0310, dataTimeout);
        report = &addTest("Env", 0x0310, 0x0310);
        report->send(outcomes.callback());
        std::vector<RawReport> out;
        EXPECT_TRUE(runUntil([&] { return out.size() == 2; }, out));
        return out;
    }
    void answer(const RawReport& request, const std::vector<Answer>& answers) {
        for (Answer a : answers) {
            if (a == Answer::Accepted) feed(ackOf(request));
            if (a == Answer::Refused) feed(ackOf(request, 2, "lid open"));
            if (a == Answer::Reply) feed(replyOf(request, 0x0310, 1));
        }
        step();
    }
    // The rq the next request gets.
    uint16_t nextRq() {
        report->send(outcomes.callback());
        const auto out = stepAndWrite();
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? 0 : out[0].rq();
    }

    TestReport* report = nullptr;
};

TEST_F(HeldNumberTest, TheNumberIsFreeOnceEveryTransmissionHasHadItsFinalAnswer) {
    using enum Answer;
    const struct {
        const char* name;
        std::vector<Answer> inTime;  // the last one ends the request
        std::vector<Answer> late;
        bool free;
    } cases[] = {
        {"both refused", {Refused}, {Refused}, true},
        {"both answered in full", {Accepted, Reply}, {Accepted, Reply}, true},
        {"the duplicate accepted in time, its reply late", {Accepted, Accepted, Reply}, {Reply}, true},
        {"the duplicate's reply still due", {Accepted, Accepted, Reply}, {}, false},
        {"the duplicate accepted late, its reply still due", {Accepted, Reply}, {Accepted}, false},
        {"refused, the duplicate not yet acknowledged", {Refused}, {}, false},
        {"refused, then the duplicate accepted", {Refused}, {Accepted}, false},
        // With no answer in time there is no telling how many replies make
        // one: only the deadlines end the hold.
        {"refused, then the duplicate accepted and answered", {Refused}, {Accepted, Reply}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine(false);
        // A data deadline far longer than the case: only the answers free the number.
        const auto out = sendTwice(100ms, 10s);
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].rq(), 0x4000);
        ASSERT_EQ(out[1], out[0]);
        answer(out[0], c.inTime);
        ASSERT_EQ(outcomes.list().back().code, c.inTime.back() == Refused ? Code::DeviceError2 : Code::Ok);
        answer(out[0], c.late);
        EXPECT_EQ(nextRq(), c.free ? 0x4000 : 0x4080);
    }
}

}  // namespace
}  // namespace engine_test
