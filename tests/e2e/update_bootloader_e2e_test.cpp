// Updates whose reboots leave the reader in its bootloader, and a healthy one
// beside them. The session searches under shortened limits and the simulated
// reader restarts quickly, so no reconnect waits out the library's real pause
// and search.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/update_e2e_fixture.h"

namespace kelvad_e2e {
namespace {

constexpr const char* kUpdatedReader = "B1";
constexpr int kQuickRebootMs = 50;
constexpr const char* kStillInBootloader = "The reader still runs its bootloader after the closing reboots";
// What each pass over a package cut short logs once it read every entry: the
// moment the tests below change the file while the update reads it.
constexpr const char* kCutShort = "Can't read update package";

// Cuts the package off after its entries and puts bytes there that are no
// zip: the entries still read, the search for the next one fails.
void cutShort(const std::string& package) {
    dropCentralDirectory(package);
    Bytes bytes = readWhole(package);
    bytes.resize(bytes.size() + 64, 0);
    writeWhole(package, bytes);
}

// Runs each action once, on the first log line that contains its text, on the
// thread that logs it, before the line reaches the sink that was there before.
class LogHooks {
public:
    using Hooks = std::vector<std::pair<std::string, std::function<void()>>>;
    explicit LogHooks(Hooks hooks) : hooks_(std::move(hooks)), next_(hid_logger_function) {
        hid_logger_function = [this](HidLogLevel level, const std::string& category, std::string&& message) {
            std::function<void()> action;
            {
                std::lock_guard lock(mutex_);
                for (auto& [part, hook] : hooks_) {
                    if (hook && message.find(part) != std::string::npos) action = std::exchange(hook, nullptr);
                }
            }
            if (action) action();
            if (next_) next_(level, category, std::move(message));
        };
    }
    ~LogHooks() { hid_logger_function = next_; }
    LogHooks(const LogHooks&) = delete;
    LogHooks& operator=(const LogHooks&) = delete;

private:
    std::mutex mutex_;  // guards hooks_: every device thread logs
    Hooks hooks_;
    HidLogFunction next_;
};

// Puts the bytes of `from` at `to` as a finished download or copy would.
void renameOver(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to + ".part", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to + ".part", to);
}
void rewriteInPlace(const std::string& from, const std::string& to) { writeWhole(to, readWhole(from)); }

class BootloaderUpdateE2E : public UpdateE2E {
protected:
    std::unique_ptr<HidSerialDevice> openQuickTarvo() {
        EXPECT_GE(kelvad_sim_attach("tarvo", kUpdatedReader, 0), 0);
        EXPECT_EQ(kelvad_sim_set_reboot_delay(kUpdatedReader, kQuickRebootMs), 0);
        const auto ids = idsOf("tarvo");
        return std::make_unique<HidSerialDevice>(descriptor(ids.listedType, kUpdatedReader, ids.pid),
                                                 OpenMode::Normal, nullptr, kShortSearch);
    }
    std::string newerStm(const Bytes& image) {
        return package({stmImage("stm.bin", TarvoStmVersion + 1)}, {{"stm.bin", image}});
    }
    std::string upToDate() { return package({stmImage("stm.bin", TarvoStmVersion)}, {{"stm.bin", pattern(96, 1)}}); }
};

TEST_F(BootloaderUpdateE2E, AHealthyUpdateEndsWithTheApplicationRunning) {
    auto device = openQuickTarvo();
    const Bytes image = pattern(960, 3);
    ASSERT_EQ(update(*device, newerStm(image)), NO_ERROR);
    EXPECT_TRUE(flashHolds(stmFlash(kUpdatedReader), image));
    EXPECT_EQ(kelvad_sim_reboot_count(kUpdatedReader), 4);
    EXPECT_TRUE(device->isOpen());
    EXPECT_FALSE(device->isInBootloader());
    EXPECT_EQ(log.count(kStillInBootloader), 0);
}

// A reconnect finds a reader in every case, so each reboot reports success;
// only the reader's mode at the end tells the update failed.
TEST_F(BootloaderUpdateE2E, AReaderLeftInItsBootloaderFailsTheUpdate) {
    const Bytes image = pattern(960, 5);
    const struct {
        const char* what;
        void (*arrange)();
        bool flashes;  // the package holds a newer STM image
        int reboots;   // the restarts the reader went through
    } cases[] = {
        // Into the bootloader; every reboot out of it is refused.
        {"the bootloader refuses its reboots with a device code",
         [] { kelvad_sim_set_bootloader_refuses_reboot(kUpdatedReader, 2); }, true, 1},
        // Into the bootloader, out after the transfer, and the two closing reboots.
        {"the flashed application never starts", [] { kelvad_sim_set_application_never_starts(kUpdatedReader, 1); },
         true, 4},
        // Nothing to flash: only the two closing reboots.
        {"the closing reboots end in the bootloader",
         [] { kelvad_sim_set_application_never_starts(kUpdatedReader, 1); }, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        LogCapture caseLog;
        auto device = openQuickTarvo();
        c.arrange();
        EXPECT_EQ(update(*device, c.flashes ? newerStm(image) : upToDate()), FIRMWARE_UPDATE_FAILED);
        EXPECT_EQ(caseLog.count(kStillInBootloader), 1);
        if (c.flashes) {
            EXPECT_TRUE(flashHolds(stmFlash(kUpdatedReader), image));
        }
        EXPECT_EQ(kelvad_sim_reboot_count(kUpdatedReader), c.reboots);
        // The session stays open on the bootloader it found.
        EXPECT_TRUE(device->isOpen());
        EXPECT_TRUE(device->isInBootloader());
    }
}

// The update reads its package once: a file put in its place, or written
// over it, while the update reads it changes nothing of what is flashed.
TEST_F(BootloaderUpdateE2E, APackageReplacedWhileTheUpdateReadsItIsNeverFlashed) {
    const Bytes image = pattern(960, 7);
    const struct {
        const char* what;
        void (*replace)(const std::string&, const std::string&);
    } cases[] = {{"renamed over it", renameOver}, {"rewritten in place", rewriteInPlace}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kelvad_sim_reset();
        // The manifest gives no crc32, which the other image would fail.
        const std::string checked = newerStm(image);
        cutShort(checked);
        const std::string other = newerStm(pattern(960, 8));
        // The sink is replaced before the reader's threads log, never while.
        LogHooks hooks({{kCutShort, [&] { c.replace(other, checked); }}});
        auto device = openQuickTarvo();
        EXPECT_EQ(update(*device, checked), NO_ERROR);
        EXPECT_TRUE(flashHolds(stmFlash(kUpdatedReader), image));
        EXPECT_EQ(readWhole(checked), readWhole(other)) << "the file was replaced while the update read it";
    }
}

// After the flashed image made the chip report another revision, the images
// are selected again from the package the update read, whatever lies at its
// path by then.
TEST_F(BootloaderUpdateE2E, TheSelectionAfterARevisionChangeReadsThePackageTheUpdateRead) {
    constexpr const char* kNextChip = "STM32F401CE";
    const std::vector<json> images = {stmImage("stm.bin", TarvoStmVersion + 1),
                                      stmImage("next.bin", TarvoStmVersion + 1, kNextChip)};
    const Bytes next = pattern(960, 9);
    const std::string checked = package(images, {{"stm.bin", pattern(960, 10)}, {"next.bin", next}});
    cutShort(checked);
    const std::string other = package(images, {{"stm.bin", pattern(960, 11)}, {"next.bin", pattern(960, 12)}});
    LogHooks hooks({{kCutShort,
                     [] { kelvad_sim_set_field_text(kUpdatedReader, 10, "stmChip", kNextChip, KELVAD_SIM_READABLE); }},
                    {"Previous (", [&] { renameOver(other, checked); }}});
    auto device = openQuickTarvo();
    EXPECT_EQ(update(*device, checked), NO_ERROR);
    EXPECT_EQ(log.count("Previous (STM32F401CC) and current (STM32F401CE) revision"), 1);
    EXPECT_TRUE(flashHolds(stmFlash(kUpdatedReader), next));
}

}  // namespace
}  // namespace kelvad_e2e
