#include "reports/request/abs_module_data.h"

#include <algorithm>
#include <chrono>

#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {
// Page layout of 0x0371.
constexpr std::size_t SeqByte = 2;
constexpr std::size_t SeqLenByte = 3;
constexpr std::size_t FlagsByte = 2;  // of the set-up request
// Setting the modules up takes the reader far longer than sending a
// page: the data timeout of a request is the largest of its own id's and its
// replies', so this covers the set-up's pages without slowing the read's retries.
constexpr std::chrono::seconds SetupDataTimeout{80};
}  // namespace

AbsModuleData::AbsModuleData(ProtocolHandler& handler) : RequestReport(handler, {ReportId}) {
    setDataTimeout(SetupId, SetupDataTimeout);
}

void AbsModuleData::sendRead(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(ReportId);
    protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

void AbsModuleData::sendSetup(std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(SetupId);
    report.setU8(FlagsByte, 0);
    protocolHandler().sendRequest(report, {ReportId}, std::move(callback), 0);
}

AbsModuleData::ModuleDataResult AbsModuleData::decode(const RawReport& page) {
    ModuleDataResult m;
    m.slotIndex = page.u8(4);
    m.refNumber = page.text(5, 11);
    m.serialNumber = page.text(16, 12);
    m.productionDate = page.text(28, 11);
    m.maskSupportedPositions = page.u8(39);
    m.wavelength = page.u16(40);
    m.fwhm = page.u16(42);
    m.ampacity = page.u8(44);
    m.numSetupAttempts = page.u32(45);
    m.calibratedSlotIndex = page.u8(49);
    m.moduleState = page.u8(50);
    return m;
}

void AbsModuleData::reset() { moduleList_.clear(); }

HandleResult AbsModuleData::handle(const RawReport& report) {
    HandleResult result;
    if (report.reportId() != ReportId) return result;
    result.replyId = requestInfo().findReply(report, true);
    // A stray page would start or fill the module list of another reply.
    if (unexpectedReply(report, result.replyId)) return takenForNone();

    const uint8_t seq = report.u8(SeqByte);
    const uint8_t seqLen = report.u8(SeqLenByte);
    const uint8_t pages = std::max<uint8_t>(seqLen, 1);  // a count of 0 still means this one page
    if (seq == 0) moduleList_.clear();  // a new reply starts
    if (seq >= pages || moduleList_.count(seq) != 0) {
        log(HidLogLevel::Warning, "Module data page {} of {} is out of range or repeated; dropped", seq, seqLen);
    } else {
        moduleList_.emplace(seq, decode(report));
    }
    if (seq + 1 < seqLen) {
        result.state = HandleMore;
        return result;
    }

    result.state = HandleComplete;
    // Only a reply whose every page arrived is a module list: a reader that
    // skipped or reordered pages, or a reply that continues an interrupted
    // one, would otherwise hand over some other set of modules as if complete.
    if (moduleList_.size() != pages) {
        log(HidLogLevel::Warning, "Module data reply incomplete: {} of {} pages received", moduleList_.size(),
            pages);
        moduleList_.clear();
        result.returnCode = ReturnCode::Failed;
        return result;
    }
    ModuleList modules;
    modules.reserve(moduleList_.size());
    for (auto& [index, module] : moduleList_) modules.push_back(std::move(module));
    moduleList_.clear();
    moduleListeners.call(modules);
    result.payload = std::move(modules);
    result.returnCode = ReturnCode::Ok;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
