/*
 * Keeps a table of the device's data fields by id, and reads and writes their values. Reads check
 * the table for access before they go out. Writes encode the value into the report; for a value
 * longer than 52 bytes, they send the rest as bulk chunks once the first part is acknowledged,
 * then read the field back. handle routes replies by report id: descriptions fill name, type and
 * access, values fill the value and may open a continuation, and bulk chunks complete that
 * continuation. The table, the continuations and fieldIdsRead_ share mutex_, and every listener
 * runs outside it on a copy.
 */
#include "reports/request/data_fields.h"

#include <algorithm>
#include <bit>
#include <memory>

#include <fmt/format.h>

#include "protocol/describe_report.h"
#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"
#include "reports/request/paged_list.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {

// Value bytes 5 to 56 of a value report. The flags byte at 4 carries the wire type in its low four
// bits and MoreFlag when the value continues in bulk chunks.
constexpr std::size_t ValueByte = 5;
constexpr std::size_t ValueSize = 52;
constexpr uint8_t MoreFlag = 0x10;

// Wire codes 0 to 4 keep their own type, and every higher code is treated as Text.
uint32_t effectiveType(uint8_t code) { return code < 5 ? uint32_t{code} : uint32_t{DataFields::Text}; }

DataFields::Value decodeValue(const RawReport& report, uint8_t code) {
    switch (code) {
        case DataFields::Raw:
            // Raw always yields all 52 bytes, trailing zeros included.
            return std::vector<uint8_t>(report.bytes.begin() + ValueByte, report.bytes.begin() + ValueByte + ValueSize);
        case DataFields::Unsigned: return report.u32(ValueByte);
        case DataFields::Text: return report.text(ValueByte, ValueSize);
        case DataFields::Boolean: return report.u8(ValueByte) != 0;
        case DataFields::Float: return std::bit_cast<float>(report.u32(ValueByte));
        // An unknown wire code decodes as the number 0.
        default:
            log(HidLogLevel::Warning, "Unknown data field type: 0x{:X}", code);
            return uint32_t{0};
    }
}

// Fills the value bytes of a write and returns what does not fit into them.
std::vector<uint8_t> encodeValue(RawReport& report, uint32_t type, const DataFields::Value& value) {
    std::vector<uint8_t> remainder;
    switch (type) {
        case DataFields::Raw: {
            // The variant must hold the alternative that type names; std::get throws
            // std::bad_variant_access otherwise.
            const auto& bytes = std::get<std::vector<uint8_t>>(value);
            for (std::size_t i = 0; i < bytes.size() && i < ValueSize; ++i) report.setU8(ValueByte + i, bytes[i]);
            // A 130-byte value leaves its last 78 bytes as the remainder.
            if (bytes.size() > ValueSize) remainder.assign(bytes.begin() + ValueSize, bytes.end());
            break;
        }
        case DataFields::Unsigned: report.setU32(ValueByte, std::get<uint32_t>(value)); break;
        case DataFields::Text: {
            const auto& text = std::get<std::string>(value);
            // Like strncpy: up to the first zero character, no terminator at 52.
            for (std::size_t i = 0; i < text.size() && i < ValueSize && text[i] != '\0'; ++i) {
                report.setU8(ValueByte + i, static_cast<uint8_t>(text[i]));
            }
            // The remainder starts at byte 52 even when a zero character ended the copy earlier.
            if (text.size() > ValueSize) remainder.assign(text.begin() + ValueSize, text.end());
            break;
        }
        case DataFields::Boolean: report.setU8(ValueByte, std::get<bool>(value) ? 1 : 0); break;
        case DataFields::Float: report.setU32(ValueByte, std::bit_cast<uint32_t>(std::get<float>(value))); break;
        default: break;
    }
    return remainder;
}

// Only text and raw values can have a remainder, so numbers count as 0.
std::size_t valueSize(const DataFields::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return text->size();
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) return bytes->size();
    return 0;
}

}  // namespace

// The engine's own queue-depth reads are data-field reads, so their replies
// reach it in this report's payload.
DataFields::DataFields(ProtocolHandler& handler) : RequestReport(handler, {DescriptionId, ReadId}) {
    handler.setQueueDepthDecoder(&DataFields::queueDepthFromPayload);
}

RawReport DataFields::valueReadRequest(uint16_t id) {
    RawReport report;
    report.setReportId(ReadId);
    report.setU16(2, id);
    return report;
}

std::optional<int32_t> DataFields::queueDepthFromPayload(const std::any& payload) {
    const auto* number = payloadValue<uint32_t>(payload);
    if (!number) return std::nullopt;
    return static_cast<int32_t>(*number);
}

std::string DataFields::valueToString(const Value& value) {
    struct Visitor {
        std::string operator()(uint32_t v) const { return std::to_string(v); }
        // {:f} gives six decimals, so 1.5 reads as 1.500000.
        std::string operator()(float v) const { return fmt::format("{:f}", v); }
        std::string operator()(bool v) const { return v ? "1" : "0"; }
        std::string operator()(const std::string& v) const { return v; }
        // Raw bytes are taken as characters, zeros included.
        std::string operator()(const std::vector<uint8_t>& v) const { return std::string(v.begin(), v.end()); }
    };
    return std::visit(Visitor{}, value);
}

void DataFields::readDataFieldIds(std::optional<ResponseCallback>&& callback) {
    // fieldIdsRead_ is set only by the hook handed to the paged list request, and cleared only by
    // reset.
    paged::sendListRequest(
        protocolHandler(), DescriptionId,
        [this] {
            std::lock_guard lock(mutex_);
            fieldIdsRead_ = true;
        },
        std::move(callback));
}

void DataFields::readDataFieldValue(uint16_t id, std::optional<ResponseCallback>&& callback) {
    bool known = false;
    bool readable = true;
    {
        std::lock_guard lock(mutex_);
        if (auto it = fields_.find(id); it != fields_.end()) {
            known = true;
            readable = (it->second.access & Readable) != 0;
        }
    }
    // Only a field known to lack Readable is skipped; an unknown id is still read, with a warning.
    // The failure is reported with request id 0 because nothing was sent.
    if (!readable) {
        log(HidLogLevel::Debug, "Skipping read of write-only field {}", toHexString(id));
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    if (!known) log(HidLogLevel::Warning, "Read request for an unknown data field.");
    log(HidLogLevel::Debug, "Reading data field {}", toHexString(id));
    protocolHandler().sendRequest(valueReadRequest(id), {ReadId}, std::move(callback), 0);
}

void DataFields::readDataFieldValues(std::vector<uint16_t> ids, std::optional<ResponseCallback>&& callback) {
    // An empty list fails at once, as no read could carry the callback.
    if (ids.empty()) {
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    // Only the last read carries the callback, so the caller hears the outcome of that field
    // alone. For ids 1, 2 and 3, the reads of 1 and 2 go out without one.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) readDataFieldValue(ids[i]);
    readDataFieldValue(ids.back(), std::move(callback));
}

void DataFields::readAllDataFieldValues(std::optional<ResponseCallback>&& callback) {
    std::vector<uint16_t> ids;
    {
        std::lock_guard lock(mutex_);
        // Ids are copied under the lock and read after it is released, because readDataFieldValue
        // takes the same non-recursive mutex.
        for (const auto& entry : fields_) ids.push_back(entry.first);
    }
    readDataFieldValues(std::move(ids), std::move(callback));
}

void DataFields::readBack(uint16_t id) { readDataFieldValue(id); }

void DataFields::writeDataFieldValue(uint16_t id, const Field& field, std::optional<ResponseCallback>&& callback) {
    // Nothing goes out on these paths, so the engine would never answer: the
    // caller hears the failure here.
    if (!field.value) {
        log(HidLogLevel::Warning, "Data field {} has no value to write.", toHexString(id));
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }
    // encodeValue has no encoding for types past Float.
    if (field.type > Float) {
        log(HidLogLevel::Warning, "Unknown data field type: {:X}", field.type);
        invokeCallback(callback, ReturnCode::Failed, {}, 0);
        return;
    }

    RawReport report;
    report.setReportId(WriteId);
    report.setU16(2, id);
    std::vector<uint8_t> remainder = encodeValue(report, field.type, *field.value);

    if (remainder.empty()) {
        // The short write goes out with no expected reply ids, and the read-back is queued right
        // after it without waiting for the acknowledgement.
        protocolHandler().sendRequest(report, {}, std::move(callback), 0);
        readBack(id);
        return;
    }

    // A long value: the chunks follow only once the device has accepted the
    // first part, and the value is read back once the whole write has ended.
    report.setU8(4, MoreFlag);
    // The size of the whole value: a 130-byte text names 130 in each chunk, and its chunks then
    // sit at offsets 52 and 104.
    const auto length = static_cast<uint32_t>(valueSize(*field.value));
    // A shared slot lets the copies of finished, one in accepted and one handed to sendData, all
    // reach the same caller callback.
    auto caller = std::make_shared<std::optional<ResponseCallback>>(std::move(callback));
    ResponseCallback finished = [this, id, caller](ReturnCode code, const std::any&, unsigned int requestId) {
        invokeCallback(*caller, code, {}, requestId);
        readBack(id);
    };
    ResponseCallback accepted = [this, remainder = std::move(remainder), length, finished](
                                    ReturnCode code, const std::any& payload, unsigned int requestId) {
        if (code != ReturnCode::Ok) {
            finished(code, payload, requestId);
            return;
        }
        // The chunks reuse the accepted request's id and start at offset 52, right after the bytes
        // the first report carried.
        bulk::sendData(protocolHandler(), requestId, remainder, length, static_cast<uint32_t>(ValueSize),
                       ResponseCallback(finished));
    };
    protocolHandler().sendRequest(report, {}, std::move(accepted), 0);
}

DataFields::Field DataFields::dataField(uint16_t id) const {
    std::lock_guard lock(mutex_);
    auto it = fields_.find(id);
    // An unknown id gives a default Field without adding it to the table.
    return it == fields_.end() ? Field{} : it->second;
}

DataFields::FieldTable DataFields::fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
}

bool DataFields::fieldIdsRead() const {
    std::lock_guard lock(mutex_);
    return fieldIdsRead_;
}

void DataFields::addFieldListener(std::function<void(uint16_t, const Field&)> listener) {
    fieldListeners_.add(std::move(listener));
}

void DataFields::addResetListener(std::function<void()> listener) { resetListeners_.add(std::move(listener)); }

void DataFields::reset() {
    {
        std::lock_guard lock(mutex_);
        fieldIdsRead_ = false;
        fields_.clear();
        continuations_.clear();
    }
    // The lock is released first, so a reset listener may call back into this class without
    // deadlock; meanwhile the table is empty.
    resetListeners_.call();
    std::lock_guard lock(mutex_);
    // The handshake reads the request-queue depth from field 7 before any
    // description is known, so it is typed here.
    fields_[QueueDepthField] = Field{"", std::nullopt, Unsigned, Unsigned, Readable};
}

HandleResult DataFields::handle(const RawReport& report) {
    switch (report.reportId()) {
        case DescriptionId: {
            auto replyId = requestInfo().findReply(report, true);
            // On device API version 1, a second lookup with the other flag value is tried when the
            // first finds no reply.
            if (!replyId && protocolHandler().deviceApiVersion() == 1) replyId = requestInfo().findReply(report, false);
            if (unexpectedLateReply(report, replyId)) return takenForNone();
            return handleDescription(report, replyId);
        }
        case ReadId: return handleValue(report, requestInfo().findReply(report, true));
        case bulk::ReportId: return handleContinuation(report, requestInfo().findReply(report, true));
        default: return {};
    }
}

HandleResult DataFields::handleDescription(const RawReport& report, std::optional<uint32_t> replyId) {
    const paged::Entry entry = paged::decodeEntry(report);
    // The low four bits give the wire type, 0x80 marks readable and 0x40 writable: 0xC2 means wire
    // code 2, readable and writable.
    const uint8_t flags = report.u8(61);
    Field copy;
    {
        std::lock_guard lock(mutex_);
        // operator[] adds an entry for an id first seen here, and a known field keeps its value.
        Field& field = fields_[entry.index];
        field.name = report.text(6, 55);
        field.wireType = flags & 0x0F;
        field.type = effectiveType(field.wireType);
        field.access = static_cast<uint8_t>(((flags & 0x80) ? Readable : 0) | ((flags & 0x40) ? Writable : 0));
        copy = field;
    }
    HandleResult result;
    result.replyId = replyId;
    result.state = paged::state(*this, replyId, entry.count);
    result.payload = copy;
    // Called outside the lock with the copy, so a listener sees the field as this page left it.
    fieldListeners_.call(entry.index, copy);
    return result;
}

HandleResult DataFields::handleValue(const RawReport& report, std::optional<uint32_t> replyId) {
    const uint16_t index = report.u16(2);
    const uint8_t flags = report.u8(4);
    const auto code = static_cast<uint8_t>(flags & 0x0F);
    const bool more = (flags & MoreFlag) != 0;
    const Value value = decodeValue(report, code);

    // Set only when the reply matched a request of this class's read report; it names the field
    // that read asked for.
    std::optional<uint16_t> requested;
    if (replyId) {
        const RawReport sent = requestInfo().requestReport(*replyId);
        if (sent.reportId() == ReadId) requested = sent.u16(2);
    }

    Field copy;
    std::optional<uint8_t> declared;
    {
        std::lock_guard lock(mutex_);
        Field& field = fields_[index];
        field.value = value;
        // The reply's wire code wins over the description's, and the warning is logged after the
        // lock is released.
        if (code != field.wireType) {
            declared = field.wireType;
            field.wireType = code;
            field.type = effectiveType(code);
        }
        // The device has just answered a read of it, whatever its description said.
        field.access |= Readable;
        copy = field;
    }
    if (declared) {
        log(HidLogLevel::Warning,
            "The datafield ({}) type of data_fields_in_t({}) and data_read_in_t({}) differ. Using the latter. ",
            index, *declared, code);
    }

    HandleResult result;
    // result.replyId stays unset here, so this reply is not tied to the pending read.
    if (requested && *requested != index) {
        log(HidLogLevel::Warning,
            "Something weird happend. Processing a reply from another request.\n request id: {}  reply id: {} \n "
            "This is probably because of a former timeout that got the acknowledge chain in disarray. Will self "
            "correct over time.",
            *requested, index);
        // Only the table learns this value; the read of the other field keeps
        // waiting for its own reply.
        result.state = HandleComplete;
        // A value still awaiting chunks is not announced.
        if (!more) fieldListeners_.call(index, copy);
        return result;
    }

    result.replyId = replyId;
    if (more) {
        // Without a reply to attach it to, no continuation is stored, and the chunks that follow
        // find none.
        if (!replyId) {
            result.state = HandleMore;
            return result;
        }
        if (code != Raw && code != Text) {
            log(HidLogLevel::Warning, "Data field {} announced more bytes for a value of type {} that cannot continue.",
                toHexString(index), code);
            result.state = HandleComplete;
            result.returnCode = ReturnCode::Failed;
            return result;
        }
        Continuation continuation;
        continuation.fieldId = index;
        continuation.replyId = *replyId;
        continuation.text = code == Text;
        if (continuation.text) {
            const auto& text = std::get<std::string>(value);
            continuation.bytes.assign(text.begin(), text.end());
        } else {
            continuation.bytes = std::get<std::vector<uint8_t>>(value);
        }
        // The first chunk must start at offset 52, where the first report's value bytes end.
        continuation.reception = bulk::Reception(static_cast<uint32_t>(ValueSize));
        {
            std::lock_guard lock(mutex_);
            // Keyed by the request number bits of rq, so a later continuation under the same
            // number replaces an earlier one.
            continuations_[report.rq() & rq::RequestNoMask] = std::move(continuation);
        }
        // The request now waits for bulk chunks instead of another value report.
        result.expectedReplyIds = std::vector<uint16_t>{bulk::ReportId};
        result.state = HandleMore;
        return result;
    }

    result.state = HandleComplete;
    result.payload = copy;
    log(HidLogLevel::Debug, "Device data field {}({}) set to {}", copy.name, toHexString(index),
        valueToString(*copy.value));
    fieldListeners_.call(index, copy);
    return result;
}

HandleResult DataFields::handleContinuation(const RawReport& report, std::optional<uint32_t> replyId) {
    HandleResult result;
    // Only a chunk that continues a pending value read of this class is ours;
    // anything else (a device log text, a file's content) goes on to others.
    if (!replyId || requestInfo().requestReport(*replyId).reportId() != ReadId) return result;

    const bulk::Chunk chunk = bulk::decodeChunk(report);
    const uint16_t key = report.rq() & rq::RequestNoMask;
    uint16_t id = 0;
    Field copy;
    {
        std::lock_guard lock(mutex_);
        auto it = continuations_.find(key);
        // The reply must also match, so a request number reused by another request does not append
        // to this value. An unmatched or rejected chunk yields an empty result and is passed on.
        if (it == continuations_.end() || it->second.replyId != *replyId) return result;
        Continuation& continuation = it->second;
        // With a 130-byte value, a chunk at offset 52 with 52 bytes brings the count to 104 and
        // gives More. The next chunk, at 104 with 26 bytes, reaches 130 and gives Complete.
        const auto step = continuation.reception.accept(chunk, continuation.bytes);
        if (step == bulk::Reception::Step::Rejected) return result;
        result.replyId = replyId;
        if (step == bulk::Reception::Step::More) {
            result.state = HandleMore;
            return result;
        }
        id = continuation.fieldId;
        Field& field = fields_[id];
        // Text is rebuilt from the collected bytes, while raw bytes are moved, as the continuation
        // is erased just below.
        if (continuation.text) {
            field.value = std::string(continuation.bytes.begin(), continuation.bytes.end());
        } else {
            field.value = std::move(continuation.bytes);
        }
        copy = field;
        continuations_.erase(it);
    }
    result.state = HandleComplete;
    result.payload = copy;
    log(HidLogLevel::Debug, "Device data field {} {} set to {}", copy.name, toHexString(id), valueToString(*copy.value));
    fieldListeners_.call(id, copy);
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
