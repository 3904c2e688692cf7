#include "reports/request/files.h"

#include <algorithm>
#include <memory>

#include "protocol/describe_report.h"
#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"
#include "reports/request/paged_list.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {

// List entry 0x0260.
constexpr std::size_t NameByte = 6;
constexpr std::size_t NameLength = 51;
constexpr std::size_t ListSizeByte = 57;
constexpr std::size_t ListFlagsByte = 61;
constexpr uint8_t ReadableFlag = 0x80;
constexpr uint8_t WritableFlag = 0x40;

// Read reply 0x0240 and write request 0x0250.
constexpr std::size_t IndexByte = 2;
constexpr std::size_t FlagsByte = 4;
constexpr std::size_t SizeByte = 5;
constexpr uint8_t WriteFlagSet = 1;
constexpr uint8_t WriteFlagClear = 2;

}  // namespace

Files::Files(ProtocolHandler& handler) : RequestReport(handler, {ListId, ReadId}) {}

void Files::readFilenames(std::optional<ResponseCallback>&& callback) {
    paged::sendListRequest(
        protocolHandler(), ListId,
        [this] {
            std::lock_guard lock(mutex_);
            filenamesRead_ = true;
        },
        std::move(callback));
}

void Files::readFile(uint16_t id, std::optional<ResponseCallback>&& callback) {
    bool known = false;
    File entry;
    {
        // Looked up without inserting: an id the reader never listed must not
        // turn into an entry that later reads take for a write-only file.
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(id); it != files_.end()) {
            known = true;
            entry = it->second;
        }
    }
    if (known && !entry.readable) {
        log(HidLogLevel::Debug, "Skipping read of write-only file {}", toHexString(id));
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    if (!known) log(HidLogLevel::Warning, "Read request for an unknown file.");
    log(HidLogLevel::Debug, "Reading data file {}", entry.name);

    RawReport report;
    report.setReportId(ReadId);
    report.setU16(IndexByte, id);
    protocolHandler().sendRequest(report, {ReadId}, std::move(callback), 0);
}

void Files::writeFile(uint16_t id, std::vector<uint8_t>&& content, bool flag,
                      std::optional<ResponseCallback>&& callback) {
    RawReport report;
    report.setReportId(WriteId);
    report.setU16(IndexByte, id);
    report.setU8(FlagsByte, flag ? WriteFlagSet : WriteFlagClear);
    const auto size = static_cast<uint32_t>(content.size());
    report.setU32(SizeByte, size);

    // The content follows only once the reader has accepted the write. An
    // empty content has no chunk to carry the outcome: sendData then answers
    // `Ok` at once, so the caller still hears exactly one outcome.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(content));
    auto caller = std::make_shared<std::optional<ResponseCallback>>(std::move(callback));
    ResponseCallback accepted = [this, bytes, size, caller](ReturnCode code, const std::any&, unsigned int requestId) {
        if (code != ReturnCode::Ok) {
            invokeCallback(*caller, code, {}, requestId);
            return;
        }
        bulk::sendData(protocolHandler(), requestId, *bytes, size, 0, std::move(*caller));
    };
    protocolHandler().sendRequest(report, {}, std::move(accepted), 0);
}

Files::File Files::file(uint16_t id) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(id);
    return it == files_.end() ? File{} : it->second;
}

std::vector<uint16_t> Files::fileIds() const {
    std::lock_guard lock(mutex_);
    std::vector<uint16_t> ids;
    ids.reserve(files_.size());
    for (const auto& entry : files_) ids.push_back(entry.first);
    return ids;
}

Files::FileTable Files::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

bool Files::filenamesRead() const {
    std::lock_guard lock(mutex_);
    return filenamesRead_;
}

void Files::reset() {
    std::lock_guard lock(mutex_);
    filenamesRead_ = false;
    files_.clear();
    pendingReads_.clear();
}

HandleResult Files::handle(const RawReport& report) {
    switch (report.reportId()) {
        case ListId: return handleListEntry(report, requestInfo().findReply(report, true));
        case ReadId: return handleReadReply(report, requestInfo().findReply(report, true));
        case bulk::ReportId: return handleChunk(report, requestInfo().findReply(report, true));
        default: return {};
    }
}

HandleResult Files::handleListEntry(const RawReport& report, std::optional<uint32_t> replyId) {
    if (unexpectedReply(report, replyId)) return takenForNone();
    const paged::Entry entry = paged::decodeEntry(report);
    // A reader without files answers with one reply of count 0, which names
    // no file: it completes the list and adds nothing to the table.
    if (entry.count != 0) {
        const uint8_t flags = report.u8(ListFlagsByte);
        std::lock_guard lock(mutex_);
        File& file = files_[entry.index];
        file.name = report.text(NameByte, NameLength);
        file.size = report.u32(ListSizeByte);
        file.readable = (flags & ReadableFlag) != 0;
        file.writable = (flags & WritableFlag) != 0;
    }
    HandleResult result;
    result.replyId = replyId;
    result.state = paged::state(*this, replyId, entry.count);
    return result;
}

HandleResult Files::handleReadReply(const RawReport& report, std::optional<uint32_t> replyId) {
    if (unexpectedReply(report, replyId)) return takenForNone();
    const uint16_t index = report.u16(IndexByte);
    const uint32_t size = report.u32(SizeByte);
    HandleResult result;
    result.replyId = replyId;
    result.state = HandleComplete;
    std::lock_guard lock(mutex_);
    // The reader has just answered a read of it, whatever the list said.
    files_[index].readable = true;
    if (size == 0) {
        result.returnCode = ReturnCode::Failed;
        return result;
    }
    PendingRead read;
    read.replyId = *replyId;
    read.size = size;
    read.content.reserve(std::min<std::size_t>(size, MaxReserve));
    pendingReads_[report.rq() & rq::RequestNoMask] = std::move(read);
    result.expectedReplyIds = std::vector<uint16_t>{bulk::ReportId};
    result.state = HandleMore;
    return result;
}

HandleResult Files::handleChunk(const RawReport& report, std::optional<uint32_t> replyId) {
    HandleResult result;
    // Only a chunk that continues a pending file read is ours; anything else
    // (a data field's value, a device log text) goes on to others.
    if (!replyId || requestInfo().requestReport(*replyId).reportId() != ReadId) return result;

    const bulk::Chunk chunk = bulk::decodeChunk(report);
    std::vector<uint8_t> content;
    uint32_t announced = 0;
    uint32_t received = 0;
    bool fits = false;
    {
        std::lock_guard lock(mutex_);
        auto it = pendingReads_.find(report.rq() & rq::RequestNoMask);
        if (it == pendingReads_.end() || it->second.replyId != *replyId) return result;
        PendingRead& read = it->second;
        result.replyId = replyId;
        announced = read.size;
        received = read.reception.received();
        // A chunk placed anywhere but right after the bytes received, or one
        // that names another size than the reply announced, would leave the
        // content with holes, repeats or more bytes than announced.
        fits = chunk.length == read.size && read.reception.fits(chunk);
        if (fits && read.reception.accept(chunk, read.content) == bulk::Reception::Step::More) {
            result.state = HandleMore;
            return result;
        }
        content = std::move(read.content);
        pendingReads_.erase(it);
    }
    result.state = HandleComplete;
    if (!fits) {
        log(HidLogLevel::Warning,
            "File content chunk at offset {} of a {} byte file does not follow the {} of {} bytes received; the read "
            "fails",
            chunk.offset, chunk.length, received, announced);
        result.returnCode = ReturnCode::Failed;
        return result;
    }
    result.payload = std::move(content);
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
