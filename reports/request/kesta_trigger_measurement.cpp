/*
 * Runs a luminescence measurement. trigger checks the integration time, starts fresh page buffers,
 * scales the data timeout to the integration and sends the well mask and flags. handle logs each
 * reply page, tells the text listeners and, for a page matched to a request, has takePage sort it
 * into result or auxiliary plates under mutex_. takePage's decision makes handle deliver auxiliary
 * plates, wait, resend after a sequence error, fail on an integration-time mismatch or complete
 * with the result plates. reset drops the buffers, so later pages count as no measurement.
 */
#include "reports/request/kesta_trigger_measurement.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <utility>
#include <vector>

#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"
#include "reports/request/status.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {
// Request 0x0340.
constexpr std::size_t IntegrationByte = 2;
// The well mask runs from here up to IsRefByte, bytes 6 to 17, one bit per well.
constexpr std::size_t ChannelsByte = 6;
constexpr std::size_t IsRefByte = 18;
constexpr std::size_t FlagsByte = 19;
// Reply 0x0600.
constexpr std::size_t PageByte = 2;
constexpr std::size_t PageCountByte = 3;
constexpr std::size_t ReplyIntegrationByte = 4;
constexpr std::size_t DurationByte = 8;
constexpr std::size_t ReplyFlagsByte = 60;
constexpr std::size_t ProgressByte = 61;
// Reply flag bit telling a result page from an auxiliary one.
constexpr uint8_t ResultPage = 0x01;
constexpr uint8_t ToCompletionListeners = 0x08;

constexpr std::chrono::seconds InitialDataTimeout{110};
// Once pages flow, a repetition of the last measurement needs no integration.
constexpr std::chrono::seconds RepeatDataTimeout{5};
// Seconds of data timeout per second of integration time: the reader
// integrates well after well, with room to spare.
constexpr int64_t DataTimeoutPerIntegration = 480;
}  // namespace

KestaTriggerMeasurement::KestaTriggerMeasurement(ProtocolHandler& handler)
    : LumTriggerMeasurement(handler, {RequestId, ReplyId}) {
    // Set here so replies have a data timeout before the first trigger replaces it.
    setDataTimeout(ReplyId, InitialDataTimeout);
}

bool KestaTriggerMeasurement::integrationTimeFits(int64_t integrationTimeUs) {
    // The request carries the time in four unsigned bytes, so zero, negatives and anything above
    // the uint32_t maximum are refused.
    return integrationTimeUs >= 1 && integrationTimeUs <= std::numeric_limits<uint32_t>::max();
}

void KestaTriggerMeasurement::trigger(int64_t integrationTimeUs, uint8_t flags, const bool* selectedWells,
                                      std::optional<ResponseCallback>&& callback) {
    // Refused before any state changes; the callback hears Failed with request id 0.
    if (!integrationTimeFits(integrationTimeUs)) {
        log(HidLogLevel::Error, "Refusing luminescence measurement: integration time {}us is outside 1 to {}us.",
            integrationTimeUs, std::numeric_limits<uint32_t>::max());
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        configuredIntegrationTime = integrationTimeUs;
        partCounter = 0;
        // emplace replaces earlier buffers, discarding pages of a previous measurement.
        measurementBuffers.emplace();
        measurementBuffers->resultPlates.reserve(plate::Wells);
    }
    // Whole seconds by integer division: 250000 us gives 250000 * 480 / 1000000 = 120 s.
    setDataTimeout(ReplyId, std::chrono::seconds(integrationTimeUs * DataTimeoutPerIntegration / 1000000));

    RawReport report;
    report.setReportId(RequestId);
    report.setU32(IntegrationByte, static_cast<uint32_t>(integrationTimeUs));
    // A null selectedWells sends an empty mask. Well 10 lands in byte 6 + 10 / 8 = 7, bit 10 % 8 =
    // 2.
    for (std::size_t well = 0; selectedWells != nullptr && well < plate::Wells; ++well) {
        if (!selectedWells[well]) continue;
        const std::size_t byte = ChannelsByte + well / 8;
        // ORed into the byte so the other wells sharing it keep their bits.
        report.setU8(byte, static_cast<uint8_t>(report.u8(byte) | (1u << (well % 8))));
    }
    report.setU8(IsRefByte, 0);
    report.setU8(FlagsByte, flags);
    protocolHandler().sendRequest(report, {ReplyId}, std::move(callback), 0);
}

void KestaTriggerMeasurement::reset() {
    std::lock_guard lock(mutex_);
    // With no buffers, takePage answers NoMeasurement, so late pages of the abandoned measurement
    // are not stored.
    measurementBuffers.reset();
}

uint64_t KestaTriggerMeasurement::addTextListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(textMutex_);
    const uint64_t id = nextTextListenerId++;
    textListeners.emplace(id, std::move(listener));
    return id;
}

void KestaTriggerMeasurement::removeTextListener(uint64_t id) {
    std::lock_guard lock(textMutex_);
    textListeners.erase(id);
}

void KestaTriggerMeasurement::tellText(const std::string& text) {
    // Listeners run on a copy, outside textMutex_, so one may add or remove text listeners without
    // waiting on a lock held by this call.
    std::vector<std::function<void(const std::string&)>> copy;
    {
        std::lock_guard lock(textMutex_);
        for (const auto& entry : textListeners) copy.push_back(entry.second);
    }
    for (auto& listener : copy) listener(text);
}

// Every later send of this request, a resend after a gap or after a timeout,
// then asks the reader for the measurement it already made.
void KestaTriggerMeasurement::markRepeat(uint32_t replyId) {
    plate::markRepeat(protocolHandler(), requestInfo(), replyId, FlagsByte, RepeatLastMeasurement);
    // Runs on every result page, so from the first one on the data timeout stays at five seconds.
    setDataTimeout(ReplyId, RepeatDataTimeout);
}

// Runs with mutex_ held, since handle takes it around the call.
KestaTriggerMeasurement::Decision KestaTriggerMeasurement::takePage(const RawReport& report, uint32_t replyId) {
    Decision decision;
    // Pages of a request already answered, timed out or aborted are dropped:
    // storing them would mix them into the next measurement.
    if (!measurementBuffers) {
        decision.next = Next::NoMeasurement;
        return decision;
    }
    Buffers& buffers = *measurementBuffers;
    const uint8_t page = report.u8(PageByte);
    const uint8_t flags = report.u8(ReplyFlagsByte);
    const bool resultPage = (flags & ResultPage) != 0;
    if (resultPage) {
        // Page 0 starts a transmission, also the repeated one after a gap.
        if (page == 0) {
            buffers.resultPlates.clear();
            buffers.auxPlates.clear();
            buffers.sequenceError = false;
            partCounter = 0;
        }
        markRepeat(replyId);
        plate::storePage(buffers.resultPlates, page, plate::pageValues(report));
        // partCounter is the next page number expected: after pages 0 and 1 it is 2, so a page 3
        // is stored but flags a sequence error.
        if (page == partCounter) {
            ++partCounter;
        } else {
            decision.outOfOrder = true;
            buffers.sequenceError = true;
        }
    } else {
        plate::storePage(buffers.auxPlates, page, plate::pageValues(report));
    }

    // Until the last page the decision only carries outOfOrder; the final page of either kind
    // settles what comes next.
    if (!plate::isLastPage(page, report.u8(PageCountByte))) return decision;
    if (!resultPage) {
        decision.next = Next::DeliverAux;
        decision.plates = std::move(buffers.auxPlates);
        buffers.auxPlates.clear();
        return decision;
    }
    decision.configuredIntegrationTime = configuredIntegrationTime;
    // The echoed time is widened to int64 for the comparison; any difference fails the measurement
    // and drops its buffers.
    if (int64_t{report.u32(ReplyIntegrationByte)} != configuredIntegrationTime) {
        decision.next = Next::Mismatch;
        measurementBuffers.reset();
    } else if (buffers.sequenceError) {
        // The buffers stay, emptied, so the resent transmission, which markRepeat has turned into
        // a request for the last measurement, is stored from page 0 again.
        decision.next = Next::Resend;
        buffers.resultPlates.clear();
        buffers.auxPlates.clear();
        buffers.sequenceError = false;
        partCounter = 0;
    } else {
        decision.next = Next::Deliver;
        decision.plates = std::move(buffers.resultPlates);
        // Dropped after delivery, so further pages of this request count as no measurement.
        measurementBuffers.reset();
    }
    return decision;
}

HandleResult KestaTriggerMeasurement::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReplyId) return result;
    result.replyId = requestInfo().findReply(report, true);

    const plate::PageValues values = plate::pageValues(report);
    // Every page, matched or not, is logged and told to the text listeners as space-separated
    // values before matching.
    const std::string text = fmt::format("{}", fmt::join(values, " "));
    logDevice(HidLogLevel::Debug, text);
    tellText(text);

    Decision decision;
    if (result.replyId) {
        std::lock_guard lock(mutex_);
        decision = takePage(report, *result.replyId);
    } else {
        // A page that answers no known request never touches the buffers.
        decision.next = Next::NoMeasurement;
    }

    if (decision.outOfOrder) log(HidLogLevel::Info, "Got kesta_measurement_in_t with unexpected sequence number.");
    switch (decision.next) {
        case Next::NoMeasurement:
            log(HidLogLevel::Debug, "Got unexpected kesta_measurement_in_t report.");
            // Cleared so the page is credited to no request.
            result.replyId.reset();
            result.state = HandleComplete;
            return result;
        case Next::Wait:
            result.state = HandleMore;
            return result;
        case Next::DeliverAux:
            auxListeners.call(decision.plates);
            // Progress is byte 61 of the auxiliary page, widened to int.
            progressListeners.call(int{report.u8(ProgressByte)});
            result.state = HandleMore;
            return result;
        default:
            break;
    }

    // Reached for mismatch, resend and delivery alike; the duration is in milliseconds, so 12500
    // logs as 12.5s.
    log(HidLogLevel::Info, "Luminescence measurement completed in {}s", report.u32(DurationByte) / 1000.0);
    switch (decision.next) {
        case Next::Mismatch: {
            const std::string mismatch = fmt::format(
                "Got incompatible kesta_measurement_in_t report: \n\tConfigured: Integration time = {}us "
                "\n\tReceived: Integration time = {}us",
                decision.configuredIntegrationTime, report.u32(ReplyIntegrationByte));
            log(HidLogLevel::Warning, "{}", mismatch);
            logDevice(HidLogLevel::Warning, mismatch);
            result.returnCode = ReturnCode::Failed;
            // The session keeps the error code as the device's last error; a reply
            // that does not fit its request shares the code of a status error.
            protocolHandler().reportError(error::DeviceStatus,
                                          fmt::format("{}-Kesta-{}", Status::ErrorPrefix, MismatchName));
            result.state = HandleComplete;
            return result;
        }
        case Next::Resend:
            log(HidLogLevel::Error, "There was a sequence error. Requesting last measurement.");
            result.state = HandleResend;
            return result;
        default:
            break;
    }
    // Bit 0x08 of the final page's flags becomes the bool the completion listeners get; progress
    // then reads 100.
    completionListeners.call((report.u8(ReplyFlagsByte) & ToCompletionListeners) != 0);
    progressListeners.call(100);
    result.payload = std::move(decision.plates);
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
