// The protocol engine's incoming path: a live engine with a value read, a paged
// data-field read and a measurement pending, the reader's own log stream
// registered and the start-up handshake on request, is fed the reports an
// input describes (see engine_ops.h), stepped from this thread as the protocol
// thread would step it. After the
// input every request has had exactly one outcome or still waits within its
// deadlines; a clear-state then ends every one of them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz/engine_ops.h"
#include "fuzz/fuzz_support.h"
#include "protocol/log.h"
#include "protocol/protocol_constants.h"
#include "protocol/protocol_handler.h"
#include "protocol/protocol_handler_p.h"
#include "protocol/request_info.h"
#include "reports/request/data_fields.h"
#include "reports/request/environment.h"
#include "reports/request/tarvo_trigger_measurement.h"
#include "reports/response/diagnostics.h"

namespace {

using namespace kvd::devices::kelvad::hid::report;
using namespace kelvad_fuzz::engine;
using kelvad_fuzz::ByteReader;
using kelvad_fuzz::fail;

// The longest a request of these reports may wait for its next deadline.
constexpr std::chrono::milliseconds LongestDeadline = request::TarvoTriggerMeasurement::PageTimeout;
// Steps allowed per request for zero deadlines to run it to its end: each step
// expires what was written in the one before; a request is sent at most six
// times (the first send and five retries), and a measurement's repeats as
// often again; with protocol version 3 each send may wait for a read of the
// queue depth, itself sent up to six times.
constexpr std::size_t StepsToDrainPerRequest = 128;
// Every id the engine's reports and bookkeeping know, for a Reply's ids.
constexpr uint16_t ReplyIds[] = {reportid::Acknowledge, 0, reportid::DataFieldRead, reportid::DataFieldDescription,
                                 reportid::Bulk, reportid::TarvoData, reportid::Environment, reportid::Status,
                                 reportid::Abort, 0, reportid::SupportedReports, reportid::ApiVersion};
static_assert(std::size(ReplyIds) == ReplyKindCount);

class Run {
public:
    explicit Run(ByteReader& in) : in_(in) {
        const uint8_t flags = in_.u8();
        const uint8_t depth = in_.u8();
        zeroDeadlines_ = (flags & ZeroDeadlines) != 0;
        engine_ = std::make_unique<ProtocolHandler>(std::make_unique<ReportHandler<request::RequestReport>>(),
                                                    std::make_unique<ReportHandler<response::ResponseReport>>(),
                                                    rq::HostRequester, 1, (flags & NothingSupported) == 0);
        const int version = std::max(1, (flags & VersionMask) >> VersionShift);
        engine_->privateImpl().applyDeviceApiVersion(version);
        if ((flags & DepthKnown) != 0) engine_->privateImpl().setQueueDepth(depth & 7);
        engine_->setSequentialMode((flags & Sequential) != 0);
        auto& requests = engine_->requestHandler();
        fields_ = create<request::DataFields>(requests);
        environment_ = create<request::Environment>(requests);
        tarvo_ = create<request::TarvoTriggerMeasurement>(requests);
        engine_->responseHandler().createReport<response::Diagnostics>(*engine_);
        if (zeroDeadlines_) {
            for (uint16_t id : {reportid::Environment, reportid::DataFieldRead, reportid::DataFieldDescription,
                                reportid::Bulk, reportid::AbsTrigger, reportid::TarvoData, reportid::Status,
                                reportid::SupportedReports, reportid::ApiVersion}) {
                engine_->setAckTimeout(id, std::chrono::milliseconds(0));
                engine_->setDataTimeout(id, std::chrono::milliseconds(0));
            }
        }
        engine_->setQueueDepthDecoder(request::DataFields::queueDepthFromPayload);
        fields_->reset();
        // The three requests every input starts with.
        request(EnvironmentRead, 0);
        request(FieldIdsRead, 0);
        request(TarvoMeasure, 1);
        step();
    }

    void runOps() {
        while (!in_.empty()) {
            switch (in_.u8() % OpCount) {
                case Reply: reply(); break;
                case Raw: {
                    RawReport report;
                    in_.fill(report.bytes.data(), RawReport::Size);
                    engine_->pushIncomingReport(report);
                    break;
                }
                case Step: break;
                case Request: {
                    const uint8_t kind = in_.u8();
                    request(kind % RequestKindCount, in_.u8());
                    break;
                }
                case Abort: {
                    const uint8_t how = in_.u8() % 3;
                    if (how == 2)
                        engine_->clearState();
                    else
                        engine_->abortCommunication(how == 1);
                    break;
                }
            }
            step();
        }
    }

    // Every request ended once, or waits where a deadline or a send will reach it.
    void checkWaitingOnes() {
        if (zeroDeadlines_) {
            const std::size_t steps = StepsToDrainPerRequest * (outcomes_.size() + 1);
            for (std::size_t i = 0; i < steps && !allEnded(); ++i) step();
            if (!allEnded()) fail("a request outlived all of its zero deadlines");
            return;
        }
        if (allEnded()) return;
        if (engine_->hasUnsentRequests()) return;
        if (engine_->requestInfo().empty()) fail("a request has no outcome and is neither pending nor queued");
        const auto next = engine_->nextTimeout();
        if (!next) fail("requests are pending without a deadline");
        if (*next > LongestDeadline + std::chrono::milliseconds(1)) fail("the next deadline is beyond every timeout");
    }

    // A clear-state ends whatever still waits, each with its one outcome.
    void checkClearStateEndsAll() {
        engine_->clearState();
        step();
        if (!allEnded()) fail("a request outlived a clear-state");
    }

private:
    template <typename R>
    std::shared_ptr<R> create(ReportHandler<request::RequestReport>& registry) {
        return std::dynamic_pointer_cast<R>(registry.createReport<R>(*engine_));
    }

    bool allEnded() const {
        for (int count : outcomes_)
            if (count == 0) return false;
        return true;
    }

    ResponseCallback track() {
        const std::size_t index = outcomes_.size();
        outcomes_.push_back(0);
        return [this, index](Report::ReturnCode, const std::any&, unsigned int) {
            if (++outcomes_[index] > 1) fail("a request heard a second outcome");
        };
    }

    void request(uint8_t kind, uint8_t argument) {
        switch (kind) {
            case EnvironmentRead: environment_->sendRead(track()); break;
            case FieldValueRead: fields_->readDataFieldValue(argument, track()); break;
            case FieldIdsRead: fields_->readDataFieldIds(track()); break;
            case TarvoMeasure: tarvo_->trigger(450, 0, argument, track()); break;
            case TarvoCalibrate: tarvo_->calibrate(450, 0, argument, track()); break;
            case Handshake: {
                ResponseCallback done = track();
                engine_->initialize([done](int) { done(Report::ReturnCode::Ok, {}, 0); });
                break;
            }
        }
    }

    void reply() {
        const uint8_t which = in_.u8();
        const uint8_t kind = in_.u8() % ReplyKindCount;
        const uint8_t rqChange = in_.u8() & 3;
        const std::size_t length = in_.u8() % (RawReport::RqOffset - 2 + 1);
        RawReport payload;
        in_.fill(payload.bytes.data() + 2, length);
        if (written_.empty()) return;
        const RawReport& to = written_[which % written_.size()];

        RawReport out = payload;
        uint16_t rqValue = to.rq();
        switch (rqChange) {
            case NoRequester: rqValue &= rq::NumbersMask; break;
            case OtherRequester: rqValue = static_cast<uint16_t>((rqValue & rq::NumbersMask) | 0x8000); break;
            case RqFromPayload: rqValue = payload.u16(2); break;
            default: break;
        }
        switch (kind) {
            case Ack:
                out.setReportId(reportid::Acknowledge);
                out.setU16(2, to.reportId());
                out.setU16(4, payload.u8(2));
                break;
            case SameId: out.setReportId(to.reportId()); break;
            case AnyId: out.setReportId(payload.u16(2)); break;
            default: out.setReportId(ReplyIds[kind]); break;
        }
        out.setRq(rqValue);
        engine_->pushIncomingReport(out);
    }

    void step() {
        engine_->process();
        while (!engine_->outgoingQueueEmpty()) {
            // Only the latest ones are worth answering; the list stays short.
            if (written_.size() >= 32) written_.erase(written_.begin());
            written_.push_back(engine_->popOutgoingReport());
        }
    }

    ByteReader& in_;
    bool zeroDeadlines_ = false;
    // Before the engine: its destruction may still hand out reports and outcomes.
    std::vector<int> outcomes_;
    std::vector<RawReport> written_;
    std::unique_ptr<ProtocolHandler> engine_;
    std::shared_ptr<request::DataFields> fields_;
    std::shared_ptr<request::Environment> environment_;
    std::shared_ptr<request::TarvoTriggerMeasurement> tarvo_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvad_fuzz::installLogSink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    Run run(in);
    run.runOps();
    run.checkWaitingOnes();
    run.checkClearStateEndsAll();
    return 0;
}
