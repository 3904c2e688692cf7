#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_update/fw_update.h"
#include "protocol/report.h"
#include "protocol/report_handler.h"
#include "reports/request/versions.h"

namespace kvd::devices::kelvad::hid::feature {

// The private part of FwUpdate: reading and checking the update package, and
// the progress display on the reader's LED bar.
//
// Threads: an update runs on the device's protocol thread inside reply
// callbacks, so the progress state below has no lock; it is touched only there
// once an update runs. The package operations keep no state between calls and
// read the DataFields table through its own lock.
//
// The package is untrusted input: nothing of it is written to disk, no entry
// larger than its cap is read, and every malformed manifest answers
// InvalidManifest; none of these operations throws. Its file is read once,
// within a bound, and an update keeps those bytes to its end: both passes
// (the manifest, then every file the selected images need) and the repeated
// selection after a revision change read them, so that an image from a file
// that replaced the package meanwhile is never flashed. Each pass is bounded
// in entries and decompressed bytes, so that no package holds up the protocol
// thread, and with it everything else of the reader, for long.
struct PackageFile;

class FwUpdatePrivate {
public:
    using Reports = report::ReportHandler<report::request::RequestReport>;
    using Versions = report::request::Versions::VersionsResult;
    using Error = FwUpdate::Error;

    // A manifest is a few kilobytes of text; a megabyte leaves room for any
    // honest one and bounds what a hostile package can make us allocate.
    static constexpr std::size_t MaxManifestSize = std::size_t{1} << 20;
    // The largest flash the readers carry is 16 MiB; no image can be larger.
    // It also caps the files of one ESP image together.
    static constexpr std::size_t MaxImageSize = std::size_t{16} << 20;
    // A package is a manifest and a few images. More entries than this, or
    // more decompressed bytes to look through beside the files that are read,
    // only a hostile package has: together with the caps above they bound the
    // time a package costs the protocol thread to a few seconds.
    static constexpr std::size_t MaxPackageEntries = 1024;
    static constexpr std::size_t MaxLookBytes = std::size_t{32} << 20;
    // A package compressed as a whole is held decompressed while a pass reads
    // it: no more than the first pass may look through.
    static constexpr std::size_t MaxUnpackedPackage = MaxLookBytes + MaxManifestSize;
    // The zip reader keeps the whole central directory before it returns the
    // first entry: it holds no more records than the package may hold
    // entries, and no more bytes than a megabyte, room for 1024 records with
    // names and extra fields of several hundred bytes each.
    static constexpr std::size_t MaxCentralDirectorySize = std::size_t{1} << 20;
    // The package's file is read whole into memory. An honest package is a
    // few megabytes; even the largest images of one update, stored, are half
    // of this. The bound is on the file's size as the file system tells it,
    // also for a sparse file, whose entries could otherwise make libarchive
    // search gigabytes of a hole.
    static constexpr std::size_t MaxPackageFileSize = std::size_t{64} << 20;

    static constexpr const char* ManifestName = "manifest.json";
    static constexpr const char* RefNotSet = "ref not set";

    // `q` may be null while only the package and progress operations are used.
    FwUpdatePrivate(FwUpdate* q, Reports& reports, uint16_t stmFieldId, std::optional<uint16_t> espFieldId)
        : q(q), reports(reports), stmFieldId(stmFieldId), espFieldId(espFieldId) {}

    // ---- update package ----

    // What a pass over the package found of one entry it looked for.
    struct PackageEntry {
        enum class State {
            Missing,     // no entry of that name
            Read,        // `bytes` holds it whole (none for an entry of 0 bytes)
            Unreadable,  // damaged, or its data does not match its header
            Refused,     // a compression method or a size no package may use; logged
        };
        State state = State::Missing;
        std::vector<uint8_t> bytes;
        unsigned uses = 0;  // how many of the wanted files name it
    };
    // The entries a pass looks for. Each file takes its bytes from one room,
    // shared with the other files of that room (the files of one ESP image);
    // an entry named by two files takes its room twice.
    struct PackageWants {
        std::vector<std::size_t> rooms;
        std::vector<std::pair<std::string, std::size_t>> files;  // entry name, its room
    };
    struct PackageContents {
        bool refused = false;  // the package passed one of the bounds above; logged
        std::map<std::string, PackageEntry> entries;  // one per wanted name
    };

    // One pass over the package: every entry is looked at (no more than
    // MaxPackageEntries, through no more than MaxLookBytes of decompressed
    // bytes beside the rooms, and a central directory within its bounds), and
    // the first entry of each wanted name is read when its compression method
    // is stored, deflated or bzip2 and it fits in what is left of its room. An
    // entry's name is compared byte for byte with the name as the archive
    // holds it (UTF-8 where the entry is flagged so), whatever the process's
    // locale. Only a regular file is read.
    static PackageContents readPackage(const PackageFile& package, const PackageWants& wants);
    // The same pass over the file at `zipPath`, read for it alone.
    static PackageContents readPackage(const std::string& zipPath, const PackageWants& wants);
    // The bytes of the entry whose stored path equals `entryName` byte for byte
    // (the first of that name), read in a pass of its own. Empty when the
    // archive cannot be opened, the entry is missing or empty, cannot be read
    // whole, or is larger than `maxSize`, and when the package passes a bound.
    static std::vector<uint8_t> readFileFromArchive(const PackageFile& package, const std::string& entryName,
                                                    std::size_t maxSize = MaxImageSize);
    // The same of the file at `zipPath`, read for it alone.
    static std::vector<uint8_t> readFileFromArchive(const std::string& zipPath, const std::string& entryName,
                                                    std::size_t maxSize = MaxImageSize);
    // The manifest, or nothing when the bytes are not valid JSON or the JSON is
    // not of the manifest's shape (a wrong type, a float, a number out of its
    // field's range, an STM image without a "file" object).
    static std::optional<UpdateManifest> parseManifest(const std::vector<uint8_t>& bytes);
    // Ok, FileNotFound when there are no bytes, FileCheckFailed when `crc` is
    // not 0 and differs from the CRC-32 of the bytes.
    static Error checkUpdateFile(const std::string& file, uint32_t crc, const std::vector<uint8_t>& data);

    // The chip names images are matched against: the reader's data field when
    // it holds text, else the configured name.
    std::string stmChipName() const;
    std::string espChipName() const;

    // The first STM image for the reader's chip that it does not run yet (or
    // any, while the reader reports a development build and `ignoreStmDev` is
    // not set); its file is not read yet. Ok without an image when the reader
    // already runs it.
    std::pair<Error, std::optional<FwUpdate::STMUpdate>> selectStmUpdate(const UpdateManifest& manifest,
                                                                         const Versions& versions,
                                                                         bool ignoreStmDev) const;
    // As selectStmUpdate for the ESP chip; a development build or a factory
    // reset always selects an image.
    std::pair<Error, std::optional<FwUpdate::ESPUpdate>> selectEspUpdate(const UpdateManifest& manifest,
                                                                         const Versions& versions,
                                                                         bool factoryReset) const;
    // The checks an update starts with: manifest, reference number, the STM
    // and ESP images to flash, then their files, read in one more pass and
    // checked in manifest order.
    FwUpdate::SelectedUpdates validateAndSelect(const PackageFile& package, const Versions& versions,
                                                bool factoryReset, bool acceptUnsetRefNumber, bool ignoreStmDev);
    // The same checks of the file at `zipPath`, read for them alone.
    FwUpdate::SelectedUpdates validateAndSelect(const std::string& zipPath, const Versions& versions,
                                                bool factoryReset, bool acceptUnsetRefNumber, bool ignoreStmDev);

    // ---- progress display ----

    // Switches the display on for an update of that many STM and ESP blocks.
    void startProgress(int stmBlocks, int espBlocks);
    // Switches it off: counters and listeners are ignored until the next start.
    void stopProgress();
    // The transfer reports' progress listeners; their total is not used.
    void stmProgress(int done, int total);
    void espProgress(int done, int total);
    // An ESP file of that many blocks was transferred completely.
    void espFileFinished(int blocks);
    // Shows the blocks done of the whole update when the LED value changed, or
    // always when forced.
    void updateProgress(bool force = false);
    // Sends the LED value for done of total when it changed or when forced. The
    // callback hears once: the LED request's outcome, or at once Ok with an
    // empty result and request id 0 when nothing is sent.
    void showProgress(int done, int total, bool force, std::optional<report::ResponseCallback>&& callback = {});

    FwUpdate* q;
    Reports& reports;
    uint16_t stmFieldId;
    std::optional<uint16_t> espFieldId;  // without one, ESP images are never considered
    std::chrono::steady_clock::time_point startTime;

    // Progress state, protocol thread only.
    int stmDone = 0;
    int stmTotal = 0;
    int espCurrent = 0;
    int espFinished = 0;
    int espTotal = 0;
    bool active = false;
    uint8_t lastLedValue = 255;

    // ---- the update ----
    using Done = std::function<void(Error)>;
    using SharedDone = std::shared_ptr<Done>;
    // The package an update read, kept while it may select images again.
    using HeldPackage = std::shared_ptr<const PackageFile>;

    // Without `held` the package is read from `path` once its checks start;
    // with it (the repeated selection after a revision change) the update
    // goes on with the bytes it read then, and `path` only names them.
    void flash(const std::string& path, std::optional<FwUpdate::ErrorCallback> callback, bool factoryReset,
               bool acceptUnsetRefNumber, bool ignoreStmDev, HeldPackage held = {});
    void checkValidityAndStartFlash(const std::string& path, const Versions& versions,
                                    std::optional<FwUpdate::ErrorCallback> callback, bool factoryReset,
                                    bool acceptUnsetRefNumber, bool ignoreStmDev, HeldPackage held);
    void flashSTM(std::shared_ptr<const FwUpdate::STMUpdate> stm, Done done);
    void flashSTMInBootloaderMode(std::shared_ptr<const FwUpdate::STMUpdate> stm, Done done);
    void reflashOrContinue(std::shared_ptr<FwUpdate::ESPUpdate> esp, HeldPackage package,
                           std::optional<FwUpdate::ErrorCallback> callback, bool factoryReset,
                           bool acceptUnsetRefNumber, bool ignoreStmDev, const std::string& chipBefore);
    void startESPFlashing(std::shared_ptr<FwUpdate::ESPUpdate> esp, bool factoryReset, SharedDone done);
    void flashESP(std::shared_ptr<FwUpdate::ESPUpdate> esp, SharedDone done);
    void flashESP(std::shared_ptr<const FwUpdate::ESPUpdateFile> file, SharedDone done, bool retry);
    void doubleReboot(Done done);
    void callWhenBootDone(std::function<void(bool)> callback, int retries, int delayMs);
    void finishFlashing(Error error, std::optional<FwUpdate::ErrorCallback> callback);
    // Reboots the reader and has the session reconnect; `done` hears Ok, or
    // the failure: TooManyDevices when the reconnect found more than one
    // reader, else `failure`.
    void reboot(Error failure, Done done);
    // The reader offers the STM transfer, which only its bootloader does.
    bool runsBootloader() const;

    // A copy of a configured value, taken under its lock.
    std::string configured(const std::string& value) const {
        std::lock_guard lock(configMutex);
        return value;
    }
    // Guards the three configured values: they are set from the thread that
    // initialises the session (again after every reconnect of an update) and
    // read on the protocol thread. Innermost.
    mutable std::mutex configMutex;
    // The configured values, used where the reader's data fields hold none.
    std::string refNumber;
    std::string stmChip = "STM32F411CE";
    std::string espChip = "ESP32S3";

private:
    // The text a data field of the reader holds, if it holds text.
    std::optional<std::string> textField(uint16_t id) const;
    bool refNumberAccepted(const UpdateManifest& manifest, bool acceptUnsetRefNumber) const;
};

}  // namespace kvd::devices::kelvad::hid::feature
