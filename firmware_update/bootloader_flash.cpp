/*
 * Transfers an STM firmware image to a reader and checks it. The image is read into blocks and a
 * trailer holding a marker and a balancing word is written into the last block. The bootloader
 * version is then read through DataFields, a flash-out request opens the transfer in sequential
 * mode, image::sendBlocks sends the blocks under its request id, and a checksum request compares
 * the reader's sum with the one computed here. Each step starts the next from its response
 * callback. All steps share one Transfer holding the blocks, the expected sum and the caller's
 * callback, and any failing step answers that callback and stops the chain.
 */
#include "firmware_update/bootloader_flash.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <system_error>

#include "firmware_update/image_blocks.h"
#include "protocol/log.h"
#include "protocol/protocol_handler.h"
#include "protocol/request_info.h"
#include "reports/request/data_fields.h"

namespace kvd::devices::kelvad::hid::report::request {

namespace {

using Code = Report::ReturnCode;

// Trailer offsets within the last block: the marker word occupies bytes 40 to 43 and the balancing
// word bytes 44 to 47.
constexpr std::size_t MarkerByte = 40;
constexpr std::size_t ComplementByte = 44;
constexpr uint32_t TrailerMarker = 0xBABABABA;
// This bootloader completes the flash-out with its acknowledgement and sends
// no 0x0110 reply; waiting for one would time the transfer out.
constexpr std::string_view SilentFlashOutBootloader = "Bootloader v1.1.4";
constexpr const char* BootloaderError = "Bootloader reported an error.";

// Reads a little-endian 32-bit word: bytes 01 02 03 04 at `at` give 0x04030201.
uint32_t wordAt(const image::Block& block, std::size_t at) {
    return static_cast<uint32_t>(block[at]) | (static_cast<uint32_t>(block[at + 1]) << 8) |
           (static_cast<uint32_t>(block[at + 2]) << 16) | (static_cast<uint32_t>(block[at + 3]) << 24);
}

void setWordAt(image::Block& block, std::size_t at, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Adds every 4-byte word of every block, wrapping modulo 2^32.
uint32_t wordSum(const std::vector<image::Block>& blocks) {
    uint32_t sum = 0;
    for (const auto& block : blocks)
        for (std::size_t at = 0; at < block.size(); at += 4) sum += wordAt(block, at);
    return sum;
}

// One transfer, shared by the callbacks of its chain.
struct Transfer {
    std::vector<image::Block> blocks;
    uint32_t checksum = 0;
    // The caller's callback, answered by whichever step ends the chain.
    std::optional<ResponseCallback> callback;
};

}  // namespace

namespace {
// The image and its 8-byte trailer, rounded up to whole blocks.
uint64_t stmBlocks(uint64_t size) { return (size + 55) / BootloaderFlash::BlockSize; }
}  // namespace

// Logs the padded byte size and the block count before returning the count.
int stmBlockCount(uint64_t size) {
    const uint64_t blocks = stmBlocks(size);
    image::logSizes(size, blocks * BootloaderFlash::BlockSize);
    image::logBlockCount(blocks);
    return static_cast<int>(blocks);
}

class BootloaderFlashPrivate {
public:
    explicit BootloaderFlashPrivate(BootloaderFlash* owner)
        : owner(owner), listeners(std::make_shared<ProgressListeners>()) {}

    void flash(std::istream& stream, uint64_t size, std::optional<ResponseCallback>&& callback);
    void handleReadFirmwareVersionResponse(Code code, const std::any& result, unsigned int requestId,
                                           const std::shared_ptr<Transfer>& transfer);
    void handleFlashOutResponse(Code code, unsigned int requestId, const std::shared_ptr<Transfer>& transfer);
    void sendChecksumReport(uint32_t expected, const std::shared_ptr<Transfer>& transfer);

    ProtocolHandler& engine() const { return owner->protocolHandler(); }

    BootloaderFlash* owner;
    std::shared_ptr<ProgressListeners> listeners;
};

void BootloaderFlashPrivate::flash(std::istream& stream, uint64_t size, std::optional<ResponseCallback>&& callback) {
    auto transfer = std::make_shared<Transfer>();
    transfer->callback = std::move(callback);
    // Offsets and the total length travel as 32-bit values.
    if (stmBlocks(size) * BootloaderFlash::BlockSize > std::numeric_limits<uint32_t>::max()) {
        log(HidLogLevel::Error, "The firmware image of {} bytes is too large to transfer.", size);
        // No request has been sent yet, so the answer carries request id 0.
        invokeCallback(transfer->callback, Code::Failed, {}, 0);
        return;
    }

    const int count = stmBlockCount(size);
    uint64_t read = 0;
    transfer->blocks =
        image::readBlocks(stream, size, BootloaderFlash::BlockSize, static_cast<std::size_t>(count), read);
    // An image whose tail reaches into the trailer's bytes gets a block of its own for it.
    if (read % BootloaderFlash::BlockSize > MarkerByte)
        transfer->blocks.emplace_back(BootloaderFlash::BlockSize, image::Erased);
    // Worked case for the check above: a 40-byte tail fills bytes 0 to 39 and the trailer fits
    // behind it. A 41-byte tail would reach byte 40, so an erased block is appended and the
    // trailer is written there.
    image::Block& last = transfer->blocks.back();
    setWordAt(last, MarkerByte, TrailerMarker);
    // The balancing slot is set to 0xFFFFFFFF before summing, so the sum S is taken with a fixed
    // value there. Replacing it with ~S changes the total by ~S minus 0xFFFFFFFF, which is ~S + 1,
    // giving S + ~S + 1 = 2^32, which wraps to 0.
    setWordAt(last, ComplementByte, 0xFFFFFFFF);
    setWordAt(last, ComplementByte, ~wordSum(transfer->blocks));
    // Because of the balancing word this sum is 0 for any image, and it is the value the reader's
    // checksum reply must equal.
    transfer->checksum = wordSum(transfer->blocks);

    // DataFields supplies both the queue depth and the bootloader version this transfer needs.
    auto* fields = engine().requestHandler().getReport<DataFields>();
    if (fields == nullptr) {
        // Every session registers it; only a bare engine can lack it.
        log(HidLogLevel::Error, "The bootloader version cannot be read without the DataFields report.");
        invokeCallback(transfer->callback, Code::NotSupported, {}, 0);
        return;
    }
    // Refreshes the depth the engine paces the blocks by.
    fields->readDataFieldValue(DataFields::QueueDepthField);
    // The flash-out is sent only from this reply, because the version decides whether it waits for
    // a reply report.
    fields->readDataFieldValue(datafield::BootloaderVersion,
                               ResponseCallback([this, transfer](Code code, const std::any& result, unsigned int id) {
                                   handleReadFirmwareVersionResponse(code, result, id, transfer);
                               }));
}

void BootloaderFlashPrivate::handleReadFirmwareVersionResponse(Code code, const std::any& result,
                                                               unsigned int requestId,
                                                               const std::shared_ptr<Transfer>& transfer) {
    // A failed version read passes the engine's code on; nothing has been sent towards the flash
    // yet.
    if (code != Code::Ok) {
        invokeCallback(transfer->callback, code, {}, requestId);
        return;
    }
    const auto fieldId = fmt::format("0x{:X}", datafield::BootloaderVersion);
    // A result that is not a DataFields::Field at all is told apart, for the log, from a field
    // without a string value below.
    if (std::any_cast<DataFields::Field>(&result) == nullptr) {
        log(HidLogLevel::Error, "Result DataFields.readDataFieldValue {} can not be cast to Field", fieldId);
        invokeCallback(transfer->callback, Code::Failed, {}, requestId);
        return;
    }
    const auto* text = DataFields::payloadValue<std::string>(result);
    if (text == nullptr) {
        log(HidLogLevel::Error, "DataFields {} has no value or no string value.", fieldId);
        invokeCallback(transfer->callback, Code::Failed, {}, requestId);
        return;
    }
    std::vector<uint16_t> expected;
    // Only an exact match on the silent bootloader's version string leaves the expected list
    // empty; any other version, newer ones included, waits for a FlashOutId reply.
    if (*text != SilentFlashOutBootloader) expected.push_back(BootloaderFlash::FlashOutId);

    // Below protocol version 3 nothing else may be in flight while the reader
    // prepares its flash.
    engine().setSequentialMode(true);
    RawReport request;
    request.setReportId(BootloaderFlash::FlashOutId);
    // Sent through the ordinary request list, not the priority list the ESP transfer uses.
    engine().sendRequest(request, std::move(expected),
                         ResponseCallback([this, transfer](Code flashOutCode, const std::any&, unsigned int id) {
                             handleFlashOutResponse(flashOutCode, id, transfer);
                         }));
}

void BootloaderFlashPrivate::handleFlashOutResponse(Code code, unsigned int requestId,
                                                    const std::shared_ptr<Transfer>& transfer) {
    // Sequential mode ends on every outcome, so a failed flash-out does not leave the engine in
    // it, and the blocks are sent with it off.
    engine().setSequentialMode(false);
    if (code != Code::Ok) {
        log(HidLogLevel::Error, "{}", BootloaderError);
        invokeCallback(transfer->callback, code, {}, requestId);
        return;
    }
    const std::size_t count = transfer->blocks.size();
    log(HidLogLevel::Debug, "Prepared firmware blob for transfer.\n\tBlocks:{}\n\tBytes:{}\n\tChecksum:{}", count,
        count * BootloaderFlash::BlockSize, transfer->checksum);
    log(HidLogLevel::Info, "Writing firmware update to device...");

    image::BlockSend send;
    send.requestId = requestId;
    // The total length covers every block, trailer block included; the check in flash keeps it
    // within 32 bits.
    send.totalLength = static_cast<uint32_t>(count * BootloaderFlash::BlockSize);
    send.stride = BootloaderFlash::BlockSize;
    send.priority = false;
    send.listeners = listeners;
    send.failed = [transfer](Code blockCode, unsigned int id) {
        log(HidLogLevel::Error, "{}", BootloaderError);
        invokeCallback(transfer->callback, blockCode, {}, id);
    };
    // Completing the last block does not answer the caller; the checksum request does.
    send.done = [this, transfer](unsigned int) { sendChecksumReport(transfer->checksum, transfer); };
    // The blocks are only needed until they are queued.
    const std::vector<image::Block> blocks = std::move(transfer->blocks);
    transfer->blocks.clear();
    image::sendBlocks(engine(), blocks, std::move(send));
}

void BootloaderFlashPrivate::sendChecksumReport(uint32_t expected, const std::shared_ptr<Transfer>& transfer) {
    RawReport request;
    request.setReportId(BootloaderFlash::ChecksumId);
    // Answers Ok, with the reader's sum as the result, only when the reply carries a uint32_t
    // equal to the expected sum.
    ResponseCallback checked = [this, expected, transfer](Code code, const std::any& result, unsigned int id) {
        if (code != Code::Ok) {
            invokeCallback(transfer->callback, code, result, id);
            return;
        }
        // A missing result, or one of another type, leaves reported null.
        const auto* reported = std::any_cast<uint32_t>(&result);
        if (reported != nullptr && *reported == expected) {
            log(HidLogLevel::Info, "Firmware update successfully transferred.");
            invokeCallback(transfer->callback, Code::Ok, *reported, id);
            return;
        }
        // A reply without a sum counts as a wrong one.
        log(HidLogLevel::Error, "Checksum mismatch.\n\tExpected:{}\n\tReported:{}", expected,
            reported != nullptr ? *reported : 0);
        // Besides answering Failed, the mismatch is reported to the engine as a checksum error.
        engine().reportError(error::StmChecksumMismatch, "");
        invokeCallback(transfer->callback, Code::Failed, {}, id);
    };
    engine().sendRequest(request, {BootloaderFlash::ChecksumId}, std::move(checked));
}

// Both the flash-out reply and the checksum reply are routed to handle.
BootloaderFlash::BootloaderFlash(ProtocolHandler& handler)
    : RequestReport(handler, {FlashOutId, ChecksumId}), d(std::make_unique<BootloaderFlashPrivate>(this)) {
    // Opening the transfer makes the reader erase its flash first.
    setDataTimeout(FlashOutId, std::chrono::seconds(20));
}

BootloaderFlash::~BootloaderFlash() = default;

void BootloaderFlash::flash(const std::vector<uint8_t>& image, std::optional<ResponseCallback>&& callback) {
    vectorbuf buffer(image);
    std::istream stream(&buffer);
    d->flash(stream, image.size(), std::move(callback));
}

void BootloaderFlash::flashFile(const std::string& path, std::optional<ResponseCallback>&& callback) {
    std::ifstream file(path, std::ios::binary);
    std::error_code error;
    // The error_code overload reports failure in error instead of throwing.
    const auto size = file ? std::filesystem::file_size(path, error) : std::uintmax_t{0};
    if (!file || error) {
        log(HidLogLevel::Error, "Could not open firmware binary");
        invokeCallback(callback, Code::Failed, {}, 0);
        return;
    }
    d->flash(file, size, std::move(callback));
}

void BootloaderFlash::addProgressListener(std::function<void(int done, int total)> listener) {
    d->listeners->add(std::move(listener));
}

HandleResult BootloaderFlash::handle(const RawReport& report) {
    HandleResult result;
    const uint16_t id = report.reportId();
    if (id != ChecksumId && id != FlashOutId) return result;
    result.replyId = requestInfo().findReply(report, true);
    // Only the checksum reply carries a value: the reader's sum at offset 2, which the callback in
    // sendChecksumReport casts to uint32_t.
    if (id == ChecksumId) result.payload = report.u32(2);
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
