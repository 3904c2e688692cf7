/*
 * Transfers an ESP image to a reader in two steps. A priority flash-out request announces the
 * address and the image size rounded up to 1024 bytes. Once it answers Ok, the image, read into
 * 52-byte blocks and topped up with erased blocks, is handed to image::sendBlocks under that
 * request's id. The public class forwards to a private one that owns the progress listeners, and
 * the caller's callback is shared so that both the failure and the completion handlers reach it.
 * Vector and file inputs both become an istream before the common path.
 */
#include "firmware_update/bootloader_esp_flash.h"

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

namespace kvd::devices::kelvad::hid::report::request {

namespace {

using Code = Report::ReturnCode;

constexpr uint64_t TargetAlignment = 1024;

}  // namespace

uint64_t espTargetSize(uint64_t size) {
    // Rounds up by adding 1023 and clearing the low ten bits: 1000 gives 1024, 1024 stays 1024,
    // and 1025 gives 2048.
    const uint64_t target = (size + TargetAlignment - 1) & ~(TargetAlignment - 1);
    image::logSizes(size, target);
    return target;
}

int espBlockCount(uint64_t size) {
    // Ceiling division of the target by 52. For a 1000-byte file the target is 1024, and (1024 +
    // 51) / 52 = 20 blocks covering 1040 bytes, so the last block reaches 16 bytes past the
    // target.
    const uint64_t blocks = (espTargetSize(size) + BootloaderEspFlash::BlockSize - 1) / BootloaderEspFlash::BlockSize;
    image::logBlockCount(blocks);
    return static_cast<int>(blocks);
}

class BootloaderEspFlashPrivate {
public:
    explicit BootloaderEspFlashPrivate(BootloaderEspFlash* owner)
        : owner(owner), listeners(std::make_shared<ProgressListeners>()) {}

    void flash(std::istream& stream, uint64_t size, uint32_t address, std::optional<ResponseCallback>&& callback);
    void handleFlashOutResponse(Code code, unsigned int requestId, std::vector<image::Block>&& blocks,
                                uint32_t targetSize, const std::shared_ptr<std::optional<ResponseCallback>>& callback);
    uint32_t sendFlashOut(uint32_t size, uint32_t address, std::optional<ResponseCallback>&& callback);

    ProtocolHandler& engine() const { return owner->protocolHandler(); }

    BootloaderEspFlash* owner;
    std::shared_ptr<ProgressListeners> listeners;
};

uint32_t BootloaderEspFlashPrivate::sendFlashOut(uint32_t size, uint32_t address,
                                                 std::optional<ResponseCallback>&& callback) {
    RawReport request;
    request.setReportId(BootloaderEspFlash::FlashOutId);
    request.setU32(2, address);
    request.setU32(6, size);
    // Report layout: the address as a 32-bit value at offset 2 and the size at offset 6. The
    // expected reply is another FlashOutId report, which handle completes.
    return engine().sendPriorityRequest(request, {BootloaderEspFlash::FlashOutId}, std::move(callback), false, false);
}

void BootloaderEspFlashPrivate::flash(std::istream& stream, uint64_t size, uint32_t address,
                                      std::optional<ResponseCallback>&& callback) {
    // The limit leaves room for one block beyond the target, since the last block's end may lie
    // past the target size.
    const uint64_t target = espTargetSize(size);
    // Offsets and the total length travel as 32-bit values.
    if (target + BootloaderEspFlash::BlockSize > std::numeric_limits<uint32_t>::max()) {
        log(HidLogLevel::Error, "The esp image of {} bytes is too large to transfer.", size);
        // Answered at once with request id 0, because no request was sent.
        invokeCallback(callback, Code::Failed, {}, 0);
        return;
    }
    const auto count = static_cast<std::size_t>(espBlockCount(size));
    uint64_t read = 0;
    // Reads the stream into 52-byte blocks against the expected count; the loop below tops up any
    // shortfall with erased blocks.
    std::vector<image::Block> blocks = image::readBlocks(stream, size, BootloaderEspFlash::BlockSize, count, read);
    // A file that is a multiple of both 52 and 1024 bytes keeps the extra
    // block its last read gave.
    while (blocks.size() < count) blocks.emplace_back(BootloaderEspFlash::BlockSize, image::Erased);

    // Held in shared_ptrs so the copyable ResponseCallback can carry them; the callback pointer is
    // later copied into both the failed and the done handlers.
    auto shared = std::make_shared<std::optional<ResponseCallback>>(std::move(callback));
    auto pending = std::make_shared<std::vector<image::Block>>(std::move(blocks));
    const auto targetSize = static_cast<uint32_t>(target);
    sendFlashOut(targetSize, address,
                 ResponseCallback([this, pending, targetSize, shared](Code code, const std::any&, unsigned int id) {
                     // The blocks are moved out of the shared vector into the handler, which
                     // passes them on to sendBlocks.
                     handleFlashOutResponse(code, id, std::move(*pending), targetSize, shared);
                 }));
}

void BootloaderEspFlashPrivate::handleFlashOutResponse(Code code, unsigned int requestId,
                                                       std::vector<image::Block>&& blocks, uint32_t targetSize,
                                                       const std::shared_ptr<std::optional<ResponseCallback>>& callback) {
    // A flash-out that does not answer Ok ends the transfer here, with the engine's code and its
    // request id, before any block is sent.
    if (code != Code::Ok) {
        log(HidLogLevel::Error, "Sending esp flash reported an error.");
        invokeCallback(*callback, code, {}, requestId);
        return;
    }
    log(HidLogLevel::Debug, "Prepared esp blob for transfer. \n\tBlocks:{}\n\tBytes:{}", blocks.size(), targetSize);
    log(HidLogLevel::Info, "Writing esp update to device...");

    image::BlockSend send;
    // Blocks travel under the flash-out's request id, and each one names the padded target size as
    // its total length.
    send.requestId = requestId;
    send.totalLength = targetSize;
    send.stride = BootloaderEspFlash::BlockSize;
    send.priority = true;
    // The listeners are shared rather than copied, so a listener added after flash was called
    // still hears this transfer's progress.
    send.listeners = listeners;
    send.failed = [callback](Code blockCode, unsigned int id) {
        log(HidLogLevel::Error, "Sending esp bulk data reported an error.");
        invokeCallback(*callback, blockCode, {}, id);
    };
    send.done = [callback](unsigned int id) {
        log(HidLogLevel::Info, "Esp update successfully transferred.");
        invokeCallback(*callback, Code::Ok, {}, id);
    };
    image::sendBlocks(engine(), blocks, std::move(send));
}

BootloaderEspFlash::BootloaderEspFlash(ProtocolHandler& handler)
    : RequestReport(handler, {FlashOutId}), d(std::make_unique<BootloaderEspFlashPrivate>(this)) {
    // The reader erases the announced range before it answers.
    setAckTimeout(FlashOutId, std::chrono::seconds(20));
    // The data reply gets the same 20 seconds as the acknowledgement.
    setDataTimeout(FlashOutId, std::chrono::seconds(20));
}

BootloaderEspFlash::~BootloaderEspFlash() = default;

uint32_t BootloaderEspFlash::sendFlashOut(uint32_t size, uint32_t address, std::optional<ResponseCallback>&& callback) {
    return d->sendFlashOut(size, address, std::move(callback));
}

void BootloaderEspFlash::flash(const std::vector<uint8_t>& file, uint32_t address,
                               std::optional<ResponseCallback>&& callback) {
    // The buffer and stream live only for this call, which is enough because flash reads every
    // block before it sends its first request.
    vectorbuf buffer(file);
    std::istream stream(&buffer);
    d->flash(stream, file.size(), address, std::move(callback));
}

void BootloaderEspFlash::flashFile(const std::string& path, uint32_t address,
                                   std::optional<ResponseCallback>&& callback) {
    std::ifstream file(path, std::ios::binary);
    std::error_code error;
    // The error_code overload of file_size reports failure through error instead of throwing; the
    // size stays 0 when the stream did not open.
    const auto size = file ? std::filesystem::file_size(path, error) : std::uintmax_t{0};
    if (!file || error) {
        log(HidLogLevel::Error, "Could not open esp binary");
        invokeCallback(callback, Code::Failed, {}, 0);
        return;
    }
    d->flash(file, size, address, std::move(callback));
}

void BootloaderEspFlash::addProgressListener(std::function<void(int done, int total)> listener) {
    d->listeners->add(std::move(listener));
}

HandleResult BootloaderEspFlash::handle(const RawReport& report) {
    HandleResult result;
    // Any other report id is left unhandled with a default result.
    if (report.reportId() != FlashOutId) return result;
    // Finds the pending request this reply answers; no payload is set, so the flash-out's callback
    // hears an empty result.
    result.replyId = requestInfo().findReply(report, true);
    result.state = HandleComplete;
    return result;
}

}  // namespace kvd::devices::kelvad::hid::report::request
