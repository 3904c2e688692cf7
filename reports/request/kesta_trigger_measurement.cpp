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
    setDataTimeout(ReplyId, InitialDataTimeout);
}

bool KestaTriggerMeasurement::integrationTimeFits(int64_t integrationTimeUs) {
    return integrationTimeUs >= 1 && integrationTimeUs <= std::numeric_limits<uint32_t>::max();
}

void KestaTriggerMeasurement::trigger(int64_t integrationTimeUs, uint8_t flags, const bool* selectedWells,
                                      std::optional<ResponseCallback>&& callback) {
    if (!integrationTimeFits(integrationTimeUs)) {
        log(HidLogLevel::Error, "Refusing luminescence measurement: integration time {}us is outside 1 to {}us.",
            integrationTimeUs, std::numeric_limits<uint32_t>::max());
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    configuredIntegrationTime = integrationTimeUs;
    partCounter = 0;
    measurementBuffers.emplace();
    measurementBuffers->resultPlates.reserve(plate::Wells);
    setDataTimeout(ReplyId, std::chrono::seconds(integrationTimeUs * DataTimeoutPerIntegration / 1000000));

    RawReport report;
    report.setReportId(RequestId);
    report.setU32(IntegrationByte, static_cast<uint32_t>(integrationTimeUs));
    for (std::size_t well = 0; selectedWells != nullptr && well < plate::Wells; ++well) {
        if (!selectedWells[well]) continue;
        const std::size_t byte = ChannelsByte + well / 8;
        report.setU8(byte, static_cast<uint8_t>(report.u8(byte) | (1u << (well % 8))));
    }
    report.setU8(IsRefByte, 0);
    report.setU8(FlagsByte, flags);
    protocolHandler().sendRequest(report, {ReplyId}, std::move(callback), 0);
}

void KestaTriggerMeasurement::reset() { measurementBuffers.reset(); }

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
    setDataTimeout(ReplyId, RepeatDataTimeout);
}

void KestaTriggerMeasurement::storeResultPage(uint8_t page, const plate::PageValues& values) {
    plate::storePage(measurementBuffers->resultPlates, page, values);
    if (page == partCounter) {
        ++partCounter;
        return;
    }
    log(HidLogLevel::Info, "Got kesta_measurement_in_t with unexpected sequence number.");
    measurementBuffers->sequenceError = true;
}

HandleResult KestaTriggerMeasurement::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReplyId) return result;
    result.replyId = requestInfo().findReply(report, true);

    const plate::PageValues values = plate::pageValues(report);
    const std::string text = fmt::format("{}", fmt::join(values, " "));
    logDevice(HidLogLevel::Debug, text);
    tellText(text);

    // Pages of a request already answered, timed out or aborted are dropped:
    // storing them would mix them into the next measurement.
    if (!result.replyId || !measurementBuffers) {
        log(HidLogLevel::Debug, "Got unexpected kesta_measurement_in_t report.");
        result.replyId.reset();
        result.state = HandleComplete;
        return result;
    }

    const uint8_t page = report.u8(PageByte);
    const uint8_t flags = report.u8(ReplyFlagsByte);
    if (flags & ResultPage) {
        // Page 0 starts a transmission, also the repeated one after a gap.
        if (page == 0) {
            measurementBuffers->resultPlates.clear();
            measurementBuffers->auxPlates.clear();
            measurementBuffers->sequenceError = false;
            partCounter = 0;
        }
        markRepeat(*result.replyId);
        storeResultPage(page, values);
    } else {
        plate::storePage(measurementBuffers->auxPlates, page, values);
    }

    if (!plate::isLastPage(page, report.u8(PageCountByte))) {
        result.state = HandleMore;
        return result;
    }
    return complete(report, std::move(result));
}

HandleResult KestaTriggerMeasurement::complete(const RawReport& report, HandleResult result) {
    const uint8_t flags = report.u8(ReplyFlagsByte);
    if (!(flags & ResultPage)) {
        auxListeners.call(measurementBuffers->auxPlates);
        measurementBuffers->auxPlates.clear();
        progressListeners.call(int{report.u8(ProgressByte)});
        result.state = HandleMore;
        return result;
    }

    log(HidLogLevel::Info, "Luminescence measurement completed in {}s", report.u32(DurationByte) / 1000.0);
    const int64_t received = report.u32(ReplyIntegrationByte);
    if (received != configuredIntegrationTime) {
        const std::string text = fmt::format(
            "Got incompatible kesta_measurement_in_t report: \n\tConfigured: Integration time = {}us "
            "\n\tReceived: Integration time = {}us",
            configuredIntegrationTime, received);
        log(HidLogLevel::Warning, "{}", text);
        logDevice(HidLogLevel::Warning, text);
        result.returnCode = ReturnCode::Failed;
        // The session keeps the error code as the device's last error; a reply
        // that does not fit its request shares the code of a status error.
        protocolHandler().reportError(error::DeviceStatus,
                                      fmt::format("{}-Kesta-{}", Status::ErrorPrefix, MismatchName));
        measurementBuffers.reset();
        result.state = HandleComplete;
        return result;
    }
    if (measurementBuffers->sequenceError) {
        log(HidLogLevel::Error, "There was a sequence error. Requesting last measurement.");
        measurementBuffers->resultPlates.clear();
        measurementBuffers->auxPlates.clear();
        measurementBuffers->sequenceError = false;
        partCounter = 0;
        result.state = HandleResend;
        return result;
    }
    completionListeners.call((flags & ToCompletionListeners) != 0);
    progressListeners.call(100);
    result.payload = std::move(measurementBuffers->resultPlates);
    measurementBuffers.reset();
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
