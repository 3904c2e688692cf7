#include "protocol/supported_reports.h"

#include <algorithm>

#include "protocol/describe_report.h"
#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

SupportedReports::SupportedReports(ProtocolHandler& handler) : RequestReport(handler, {}) {}

void SupportedReports::reset() {
    {
        std::lock_guard lock(mutex_);
        reportIds_.clear();
    }
    notify({});
}

HandleResult SupportedReports::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    const unsigned page = report.u8(2);
    const unsigned pages = report.u8(3);
    if (!result.replyId) {
        // The list changes only through a capability read of the host: a page
        // that none waits for is taken and dropped, so that it is neither
        // answered as unhandled nor changes what the device counts as supporting.
        log(HidLogLevel::Debug, "Device capability report (page {} of {}) dropped: no capability read waits for it",
            page + 1, pages);
        result.state = HandleComplete;
        return result;
    }
    log(HidLogLevel::Debug, "Device capability report (page {} of {})", page + 1, pages);

    std::vector<uint16_t> complete;
    {
        std::lock_guard lock(mutex_);
        // The first page of the read begins the list anew: a read sent again
        // after a timeout must not list its ids twice.
        if (page == 0) reportIds_.clear();
        for (int slot = 0; slot < SlotsPerPage; ++slot) {
            const uint16_t id = report.u16(4 + 2 * slot);
            if (id == 0) continue;
            reportIds_.push_back(id);
            log(HidLogLevel::Debug, "\t{}", toHexString(id));
        }
        if (page + 1 < pages) {
            result.state = HandleMore;
            return result;
        }
        complete = reportIds_;
    }
    result.state = HandleComplete;
    result.payload = complete;
    notify(complete);
    return result;
}

uint32_t SupportedReports::read(std::optional<ResponseCallback>&& callback) {
    {
        std::lock_guard lock(mutex_);
        reportIds_.clear();
    }
    RawReport report;
    report.setReportId(ReportId);
    return protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

std::vector<uint16_t> SupportedReports::reportIds() const {
    std::lock_guard lock(mutex_);
    return reportIds_;
}

bool SupportedReports::contains(uint16_t reportId) const {
    std::lock_guard lock(mutex_);
    return std::find(reportIds_.begin(), reportIds_.end(), reportId) != reportIds_.end();
}

void SupportedReports::addListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void SupportedReports::notify(const std::vector<uint16_t>& ids) {
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener(ids);
}

}  // namespace kvd::devices::kelvad::hid::report::request
