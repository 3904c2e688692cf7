// STM and ESP image transfers through a session against the simulated reader,
// whose bootloader keeps what it was sent.
#include "firmware_update/bootloader_esp_flash.h"
#include "firmware_update/bootloader_flash.h"
#include "reports/request/status.h"
#include "tests/e2e/e2e_fixture.h"

namespace kelvad_e2e {
namespace {

namespace req = rpt::request;
using Bytes = std::vector<uint8_t>;

uint32_t wordSum(const Bytes& bytes) {
    uint32_t sum = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) sum += u32At(bytes.data(), at);
    return sum;
}

// What the reader's STM flash must hold after an image: the image, 0xFF up to
// the end of the last 48-byte block (one block more when the image leaves
// fewer than 8 bytes of its last block free), the marker 0xBABABABA at byte
// 40 of the last block and at byte 44 the word that makes all words sum to 0.
Bytes stmFlashOf(const Bytes& image) {
    size_t blocks = image.size() / 48 + 1;
    if (image.size() % 48 > 40) ++blocks;
    Bytes flash(blocks * 48, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    const size_t last = flash.size() - 48;
    for (size_t i = 0; i < 4; ++i) flash[last + 40 + i] = 0xBA;
    const uint32_t complement = 0u - (wordSum(flash) - 0xFFFFFFFFu);
    for (size_t i = 0; i < 4; ++i) flash[last + 44 + i] = static_cast<uint8_t>(complement >> (8 * i));
    return flash;
}

Bytes simStmFlash(const char* name) {
    const int n = kelvad_sim_stm_flash(name, nullptr, 0);
    if (n < 0) return {};
    Bytes out(static_cast<size_t>(n));
    kelvad_sim_stm_flash(name, out.data(), out.size());
    return out;
}

Bytes simEspFlash(const char* name, uint32_t address) {
    const int n = kelvad_sim_esp_flash(name, address, nullptr, 0);
    if (n < 0) return {};
    Bytes out(static_cast<size_t>(n));
    kelvad_sim_esp_flash(name, address, out.data(), out.size());
    return out;
}

// Progress as the listeners heard it, on the protocol thread.
class ProgressLog {
public:
    std::function<void(int, int)> listener() {
        return [this](int done, int total) {
            std::lock_guard lock(mutex_);
            seen_.emplace_back(done, total);
        };
    }
    std::vector<std::pair<int, int>> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // (0, n), (1, n) ... (last, n).
    static std::vector<std::pair<int, int>> upTo(int last, int n) {
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i <= last; ++i) out.emplace_back(i, n);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, int>> seen_;
};

class FirmwareTransferE2E : public E2ETest {
protected:
    // A Kesta keeps its serial in the bootloader, so the session finds it there.
    void openInBootloader() {
        ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 1), 0);
        device = std::make_unique<HidSerialDevice>(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Bootloader);
        ASSERT_TRUE(device->isInBootloader());
        stm = device->protocolHandler().requestHandler().getReport<req::BootloaderFlash>();
        ASSERT_NE(stm, nullptr);
        stm->addProgressListener(progress.listener());
    }
    void openApplication() {
        device = attachAndOpen("kesta", "K-1");
        esp = device->protocolHandler().requestHandler().getReport<req::BootloaderEspFlash>();
        ASSERT_NE(esp, nullptr);
        ASSERT_TRUE(esp->isSupported());
        esp->addProgressListener(progress.listener());
    }
    std::optional<Outcome> flashStm(const Bytes& image, OutcomeProbe& probe) {
        progress.clear();
        stm->flash(image, probe.callback());
        return probe.wait(20s);
    }
    std::optional<Outcome> flashEsp(const Bytes& file, uint32_t address, OutcomeProbe& probe) {
        progress.clear();
        esp->flash(file, address, probe.callback());
        return probe.wait(20s);
    }
    // A status read behind whatever the transfer still had queued: once it is
    // answered, nothing of the transfer is left to go out.
    void roundTrip() {
        OutcomeProbe probe;
        device->protocolHandler().requestHandler().getReport<req::Status>()->sendRead(probe.callback());
        auto outcome = probe.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Ok);
    }

    std::unique_ptr<HidSerialDevice> device;
    req::BootloaderFlash* stm = nullptr;
    req::BootloaderEspFlash* esp = nullptr;
    ProgressLog progress;
};

TEST_F(FirmwareTransferE2E, StmImagesAreFlashedByteForByteWithTheirTrailer) {
    openInBootloader();
    const struct {
        size_t size;
        int blocks;
    } cases[] = {{0, 1}, {40, 1}, {41, 2}, {48, 2}, {96, 3}, {100, 3}, {4807, 101}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes image = pattern(c.size, static_cast<uint8_t>(c.size));
        EXPECT_EQ(req::stmBlockCount(c.size), c.blocks);
        const size_t mark = kelvad_sim_traffic_count();
        OutcomeProbe probe;
        auto outcome = flashStm(image, probe);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        const auto* checksum = payloadAs<uint32_t>(outcome);
        ASSERT_NE(checksum, nullptr);
        EXPECT_EQ(*checksum, 0u);

        const Bytes flashed = simStmFlash("K-1");
        EXPECT_EQ(flashed, stmFlashOf(image));
        EXPECT_EQ(wordSum(flashed), 0u);
        const auto blocks = traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark);
        ASSERT_EQ(blocks.size(), static_cast<size_t>(c.blocks));
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].u32(2), i * 48);
            EXPECT_EQ(blocks[i].u32(6), static_cast<uint32_t>(c.blocks) * 48);
            for (size_t b = 58; b < 62; ++b) EXPECT_EQ(blocks[i].data[b], 0) << "block " << i << " byte " << b;
        }
        // The reader of this bootloader version answers the flash-out with a reply of its own.
        EXPECT_EQ(traffic(KELVAD_SIM_FROM_DEVICE, 0x0110, mark).size(), 1u);
        EXPECT_EQ(progress.seen(), ProgressLog::upTo(c.blocks, c.blocks));
    }
    EXPECT_EQ(countPrefix("Firmware update successfully transferred."), static_cast<int>(std::size(cases)));
}

// "Bootloader v1.1.4" completes the flash-out with its acknowledgement alone;
// waiting for a reply would run into the flash-out's 20 s deadline.
TEST_F(FirmwareTransferE2E, ABootloaderThatSendsNoFlashOutReplyIsNotWaitedFor) {
    ASSERT_GE(kelvad_sim_attach("kesta", "K-1", 1), 0);
    ASSERT_EQ(kelvad_sim_set_field_text("K-1", 4, "bootloaderVersion", "Bootloader v1.1.4", KELVAD_SIM_READABLE), 0);
    device = std::make_unique<HidSerialDevice>(descriptor(Kesta, "K-1", 0x7a53), OpenMode::Bootloader);
    stm = device->protocolHandler().requestHandler().getReport<req::BootloaderFlash>();
    const Bytes image = pattern(500, 3);
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    stm->flash(image, probe.callback());
    auto outcome = probe.wait(3s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_TRUE(traffic(KELVAD_SIM_FROM_DEVICE, 0x0110, mark).empty());
    EXPECT_EQ(simStmFlash("K-1"), stmFlashOf(image));
}

// Blocks whose acknowledgement is lost are sent again; the reader writes a
// block sent twice to the same place, so the image still arrives whole.
TEST_F(FirmwareTransferE2E, ResentBlocksLeaveTheImageIntact) {
    openInBootloader();
    device->protocolHandler().setAckTimeout(0x0030, 100ms);
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0030, 1), 0);
    const Bytes image = pattern(20 * 48, 9);
    const int blocks = req::stmBlockCount(image.size());
    OutcomeProbe probe;
    progress.clear();
    stm->flash(image, probe.callback());
    ASSERT_EQ(kelvad_sim_wait_received(0x0030, 1, 5000), 1);
    ASSERT_EQ(kelvad_sim_set_no_ack("K-1", 0x0030, 0), 0);
    auto outcome = probe.wait(20s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    EXPECT_GT(kelvad_sim_received_count(0x0030), blocks);
    EXPECT_EQ(simStmFlash("K-1"), stmFlashOf(image));
    EXPECT_EQ(progress.seen(), ProgressLog::upTo(blocks, blocks));
    roundTrip();
    EXPECT_EQ(probe.calls(), 1);
}

// Every way an STM transfer can fail ends it with one outcome; the blocks
// still queued behind a refused one are never written and no checksum is
// asked for, and the session carries on.
TEST_F(FirmwareTransferE2E, AFailedStmTransferEndsOnceAndSendsNothingMore) {
    const Bytes image = pattern(9 * 48, 5);  // 10 blocks
    const struct {
        const char* name;
        std::function<void()> arrange;
        Code code;
        int lastProgress;  // -1: the blocks never started
        const char* logLine;
    } cases[] = {
        {"block 3 refused", [] { kelvad_sim_set_refused_block("K-1", 3, 2, -1); }, Code::DeviceError2, 3,
         "Bootloader reported an error."},
        {"flash-out refused", [] { kelvad_sim_set_ack("K-1", 0x0110, 3, "erase failed"); }, Code::DeviceError3, -1,
         "Bootloader reported an error."},
        {"bootloader version is no text",
         [] { kelvad_sim_set_field_u32("K-1", 4, "bootloaderVersion", 7, KELVAD_SIM_READABLE); }, Code::Failed, -1,
         "DataFields 0x4 has no value or no string value."},
        {"flash-out never answered",
         [this] {
             kelvad_sim_set_no_answer("K-1", 0x0110, 1);
             device->protocolHandler().setDataTimeout(0x0110, 50ms);
         },
         Code::Timeout, -1, "Giving up on: "},
        {"checksum never answered",
         [this] {
             kelvad_sim_set_no_answer("K-1", 0x0120, 1);
             device->protocolHandler().setDataTimeout(0x0120, 50ms);
         },
         Code::Timeout, 10, "Giving up on: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.reset();
        kelvad_sim_reset();
        LogCapture log;  // this case's lines only; replaced only while no device thread runs
        openInBootloader();
        c.arrange();
        const size_t mark = kelvad_sim_traffic_count();
        OutcomeProbe probe;
        auto outcome = flashStm(image, probe);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, c.code);
        EXPECT_FALSE(outcome->payload.has_value());
        EXPECT_GE(kelvad_e2e::countPrefix(log, c.logLine), 1);
        if (c.code == Code::Timeout) {
            // A request given up drops the line, and with it whatever was still queued.
            EXPECT_TRUE(eventually([&] { return !device->isOpen(); }));
        } else {
            roundTrip();
        }
        EXPECT_EQ(probe.calls(), 1);
        if (c.lastProgress < 0) {
            EXPECT_TRUE(progress.seen().empty());
            EXPECT_TRUE(traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark).empty());
        } else {
            EXPECT_EQ(progress.seen(), ProgressLog::upTo(c.lastProgress, 10));
        }
        if (c.code != Code::Timeout || c.lastProgress < 10) {
            EXPECT_TRUE(traffic(KELVAD_SIM_TO_DEVICE, 0x0120, mark).empty());
        }
        if (c.lastProgress == 3) {
            // The refused block and what was already in flight, nothing after.
            EXPECT_LT(traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark).size(), 10u);
        }
        device.reset();
    }
}

TEST_F(FirmwareTransferE2E, AWrongChecksumFailsTheTransferAndIsReported) {
    openInBootloader();
    ASSERT_EQ(kelvad_sim_set_wrong_checksum("K-1", 1), 0);
    OutcomeProbe probe;
    auto outcome = flashStm(pattern(300, 1), probe);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Failed);
    EXPECT_EQ(log.count("Checksum mismatch.\n\tExpected:0\n\tReported:1"), 1);
    EXPECT_EQ(countPrefix("Firmware update successfully transferred."), 0);
    EXPECT_EQ(device->lastErrorCode(), 0x8006);
    roundTrip();
    EXPECT_EQ(probe.calls(), 1);
}

TEST_F(FirmwareTransferE2E, EspFilesArePaddedToTheirTargetSizeAndClippedThere) {
    openApplication();
    const struct {
        size_t size;
        uint32_t target;
        int blocks;
    } cases[] = {{1000, 1024, 20}, {1024, 1024, 20}, {1025, 2048, 40}, {13 * 1024, 13 * 1024, 257}};
    const uint32_t address = 0x10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(req::espTargetSize(c.size), c.target);
        const Bytes file = pattern(c.size, static_cast<uint8_t>(c.size >> 2));
        const size_t mark = kelvad_sim_traffic_count();
        OutcomeProbe probe;
        auto outcome = flashEsp(file, address, probe);
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->code, Code::Ok);
        EXPECT_FALSE(outcome->payload.has_value());

        const auto flashOut = traffic(KELVAD_SIM_TO_DEVICE, 0x0111, mark);
        ASSERT_EQ(flashOut.size(), 1u);
        EXPECT_EQ(flashOut[0].u32(2), address);
        EXPECT_EQ(flashOut[0].u32(6), c.target);
        const auto blocks = traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark);
        ASSERT_EQ(blocks.size(), static_cast<size_t>(c.blocks));
        Bytes sent;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].u32(2), i * 52);
            EXPECT_EQ(blocks[i].u32(6), c.target);
            sent.insert(sent.end(), blocks[i].data.begin() + 10, blocks[i].data.begin() + 62);
        }
        // What went out is the file and 0xFF, the last block included even
        // where it reaches past the target size.
        Bytes padded = file;
        padded.resize(sent.size(), 0xFF);
        EXPECT_EQ(sent, padded);
        padded.resize(c.target);
        EXPECT_EQ(simEspFlash("K-1", address), padded);
        EXPECT_EQ(progress.seen(), ProgressLog::upTo(c.blocks, c.blocks));
    }
    EXPECT_EQ(countPrefix("Esp update successfully transferred."), static_cast<int>(std::size(cases)));
}

TEST_F(FirmwareTransferE2E, AnEspFlashOutAnnouncesAddressAndSize) {
    openApplication();
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    esp->sendFlashOut(16777216, 0, probe.callback());
    auto outcome = probe.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    const auto sent = traffic(KELVAD_SIM_TO_DEVICE, 0x0111, mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].u32(2), 0u);
    EXPECT_EQ(sent[0].u32(6), 16777216u);
    for (size_t i = 10; i < 62; ++i) EXPECT_EQ(sent[0].data[i], 0) << i;

    // Past the end of the reader's flash it is refused, and the outcome says so.
    OutcomeProbe refused;
    esp->sendFlashOut(1024, 16777216, refused.callback());
    outcome = refused.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::DeviceError2);
}

// A refused ESP block ends the file's transfer once; its remaining blocks are
// taken off the priority list, so they cannot go out after a later request.
TEST_F(FirmwareTransferE2E, ARefusedEspBlockEndsTheTransferOnce) {
    openApplication();
    ASSERT_EQ(kelvad_sim_set_refused_block("K-1", 5, 3, 1), 0);
    const size_t mark = kelvad_sim_traffic_count();
    OutcomeProbe probe;
    auto outcome = flashEsp(pattern(1000, 2), 0x2000, probe);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::DeviceError3);
    EXPECT_EQ(log.count("Sending esp bulk data reported an error."), 1);
    EXPECT_EQ(progress.seen(), ProgressLog::upTo(5, 20));
    roundTrip();
    EXPECT_EQ(probe.calls(), 1);
    EXPECT_LT(traffic(KELVAD_SIM_TO_DEVICE, 0x0030, mark).size(), 20u);

    // The same file again goes through: the refusal was for one block only.
    const Bytes file = pattern(1000, 2);
    OutcomeProbe again;
    outcome = flashEsp(file, 0x2000, again);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, Code::Ok);
    Bytes expected = file;
    expected.resize(1024, 0xFF);
    EXPECT_EQ(simEspFlash("K-1", 0x2000), expected);
}

TEST_F(FirmwareTransferE2E, AnUnreadableImageFileFailsAtOnce) {
    openApplication();
    const auto cases = {
        std::function<void(rpt::ResponseCallback)>(
            [this](rpt::ResponseCallback cb) { esp->flashFile("/nonexistent/esp.bin", 0, std::move(cb)); }),
        std::function<void(rpt::ResponseCallback)>([this](rpt::ResponseCallback cb) {
            device->protocolHandler().requestHandler().getReport<req::BootloaderFlash>()->flashFile(
                "/nonexistent/stm.bin", std::move(cb));
        }),
    };
    for (const auto& start : cases) {
        OutcomeProbe probe;
        start(probe.callback());
        auto outcome = probe.wait(0ms);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->code, Code::Failed);
    }
    EXPECT_EQ(log.count("Could not open esp binary"), 1);
    EXPECT_EQ(log.count("Could not open firmware binary"), 1);
}

}  // namespace
}  // namespace kelvad_e2e
