#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/log.h"
#include "tests/support/log_capture.h"
#include "protocol/protocol_handler.h"
#include "protocol/protocol_handler_p.h"
#include "protocol/request_info.h"
#include "protocol/supported_reports.h"

namespace engine_test {

using namespace kvd::devices::kelvad::hid::report;
using namespace std::chrono_literals;
using Code = Report::ReturnCode;

using kelvad_test::LogCapture;

struct Outcome {
    Code code;
    std::any payload;
    unsigned int requestId;
};

// Records every outcome; thread-safe so the threaded tests can share it.
class Outcomes {
public:
    ResponseCallback callback() {
        return [this](Code code, const std::any& payload, unsigned int id) {
            std::lock_guard lock(mutex_);
            list_.push_back({code, payload, id});
        };
    }
    std::vector<Outcome> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }
    std::size_t size() const { return list().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Outcome> list_;
};

// A request report for tests: sends `requestId` and waits for `parts` replies
// of `replyId`. A reply whose byte 4 is 0xEE asks for the request to be sent again.
class TestReport : public request::RequestReport {
public:
    static constexpr std::string_view InterfaceName = "TestReport";

    TestReport(ProtocolHandler& handler, uint16_t requestId, std::optional<uint16_t> replyId, uint16_t parts = 1)
        : RequestReport(handler, {requestId}), requestId_(requestId), replyId_(replyId), parts_(parts) {}

    HandleResult handle(const RawReport& report) override {
        HandleResult result;
        if (!replyId_ || report.reportId() != *replyId_) return result;
        result.replyId = requestInfo().findReply(report, true);
        if (report.u8(4) == 0xEE) {
            result.state = HandleResend;
            return result;
        }
        result.state = countReply(result.replyId, parts_) ? HandleComplete : HandleMore;
        result.payload = report.u16(2);
        return result;
    }

    uint32_t send(std::optional<ResponseCallback>&& callback = std::nullopt, uint8_t tag = 0, uint64_t delayMs = 0) {
        return protocolHandler().sendRequest(make(tag), expected(), std::move(callback), delayMs);
    }
    RawReport make(uint8_t tag = 0) const {
        RawReport report;
        report.setReportId(requestId_);
        report.setU8(2, tag);
        return report;
    }
    std::vector<uint16_t> expected() const {
        return replyId_ ? std::vector<uint16_t>{*replyId_} : std::vector<uint16_t>{};
    }

private:
    uint16_t requestId_;
    std::optional<uint16_t> replyId_;
    uint16_t parts_;
};

inline RawReport makeReport(uint16_t id, uint16_t rqValue = 0) {
    RawReport report;
    report.setReportId(id);
    report.setRq(rqValue);
    return report;
}

// The device's acknowledgement of a request.
inline RawReport ackOf(const RawReport& request, uint16_t code = 0, const std::string& text = {}) {
    RawReport ack = makeReport(0x0020, request.rq());
    ack.setU16(2, request.reportId());
    ack.setU16(4, code);
    ack.setText(6, text, 56);
    return ack;
}

// A reply of `id` to a request, carrying its `rq` and a value at byte 2.
inline RawReport replyOf(const RawReport& request, uint16_t id, uint16_t value = 0) {
    RawReport reply = makeReport(id, request.rq());
    reply.setU16(2, value);
    return reply;
}

// The engine driven from the test thread, with a scripted device at its
// transport seam: the test feeds input reports and reads what was written.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { makeEngine(false); }

    void makeEngine(bool allowUnsupported) {
        engine.reset();
        engine = std::make_unique<ProtocolHandler>(std::make_unique<ReportHandler<request::RequestReport>>(),
                                                   std::make_unique<ReportHandler<response::ResponseReport>>(),
                                                   rq::HostRequester, 1, allowUnsupported);
        engine->setErrorHandler([this](int code, const std::string&) { errors.push_back(code); });
    }

    ProtocolHandlerPrivate& d() { return engine->privateImpl(); }
    void step() { engine->process(); }
    void feed(const RawReport& report) { engine->pushIncomingReport(report); }

    // Everything the engine handed to the transport since the last call.
    std::vector<RawReport> written() {
        std::vector<RawReport> out;
        while (!engine->outgoingQueueEmpty()) out.push_back(engine->popOutgoingReport());
        return out;
    }
    std::vector<RawReport> stepAndWrite() {
        step();
        return written();
    }

    // Runs the capability read through the engine as the device would answer it.
    void loadCapabilities(std::vector<uint16_t> ids) {
        auto* supported = engine->requestHandler().getReport<request::SupportedReports>();
        ASSERT_NE(supported, nullptr);
        supported->read();
        auto out = stepAndWrite();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].reportId(), 0x0010);
        ASSERT_LE(ids.size(), 29u);
        RawReport page = replyOf(out[0], 0x0010);
        page.setU8(2, 0);
        page.setU8(3, 1);
        for (std::size_t i = 0; i < ids.size(); ++i) page.setU16(4 + 2 * i, ids[i]);
        feed(ackOf(out[0]));
        feed(page);
        step();
        ASSERT_TRUE(engine->requestInfo().empty());
    }

    TestReport& addTest(const std::string& name, uint16_t requestId, std::optional<uint16_t> replyId,
                         uint16_t parts = 1) {
        auto report = std::make_shared<TestReport>(*engine, requestId, replyId, parts);
        engine->requestHandler().addReport(report, name);
        return *report;
    }

    template <typename R, typename... Args>
    R& create(Args&&... args) {
        auto report = engine->requestHandler().createReport<R>(*engine, std::forward<Args>(args)...);
        return dynamic_cast<R&>(*report);
    }

    // Steps the engine, sleeping only until its own next deadline, until the
    // predicate holds or the time runs out; collects what was written.
    template <typename Pred>
    bool runUntil(Pred pred, std::vector<RawReport>& out, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto& report : stepAndWrite()) out.push_back(report);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(engine->nextTimeout().value_or(5ms), 20ms));
        }
    }

    LogCapture logs;  // outlives the engine, so every line of it is captured
    std::vector<int> errors;
    Outcomes outcomes;
    std::unique_ptr<ProtocolHandler> engine;
};

}  // namespace engine_test
