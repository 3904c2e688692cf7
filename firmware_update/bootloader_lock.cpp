/*
 * Builds a report that carries only the lock id and queues it through the protocol handler,
 * returning the id the handler gives the request.
 */
#include "firmware_update/bootloader_lock.h"

#include "protocol/protocol_handler.h"

namespace kvd::devices::kelvad::hid::report::request {

BootloaderLock::BootloaderLock(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {}

uint32_t BootloaderLock::sendLock(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    return protocolHandler().sendRequest(report, {}, std::move(callback), 0);
}

}  // namespace kvd::devices::kelvad::hid::report::request
