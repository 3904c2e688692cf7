#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/report.h"
#include "protocol/report_handler.h"

namespace kvd::devices::kelvad::hid::feature {

class FwUpdatePrivate;

// Updates the firmware of one open reader from an update package: a zip
// archive with a "manifest.json" that describes STM and ESP images. The records
// below are what the package yields; the update steps live in FwUpdatePrivate.
class FwUpdate {
public:
    // The final outcome of an update. The numbers are what callers see and map
    // to the interface's error codes: they never change.
    enum class Error : int {
        Ok = 0,
        FileNotFound = 1,
        InvalidManifest = 2,
        RefNumberNotSupported = 3,
        FileCheckFailed = 4,
        NoStmImage = 5,
        StmFlashFailed = 6,
        BootloaderRebootFailed = 7,
        NoEspImage = 8,
        EspFlashFailed = 9,
        RebootFailed = 10,
        FinalRebootFailed = 11,
        TooManyDevices = 12,
        Unused = 13,  // no step produces it; kept so that 14 stays 14
        VersionReadFailed = 14,
    };
    using ErrorCallback = std::function<void(Error)>;
    using Reports = report::ReportHandler<report::request::RequestReport>;

    // The reader's chip names are read from data field `stmFieldId` and, when
    // given, `espFieldId`; without an ESP field ESP images are never flashed.
    FwUpdate(Reports& reports, unsigned short stmFieldId, std::optional<unsigned short> espFieldId);
    ~FwUpdate();
    FwUpdate(const FwUpdate&) = delete;
    FwUpdate& operator=(const FwUpdate&) = delete;

    // Starts an update from the package at `path` and returns at once; the
    // rest runs on the protocol thread inside reply callbacks. The callback
    // hears exactly once, with the final outcome: Ok only when the reader runs
    // its application after the closing reboots. Callers run one update at a
    // time: two at once would share the progress display.
    void flash(const std::string& path, std::optional<ErrorCallback> callback = std::nullopt,
               bool factoryReset = false, bool acceptUnsetRefNumber = false);

    // The values used where the reader's data fields hold none.
    void setRefNumber(const std::string& refNumber);
    void setStmChip(const std::string& chip);
    void setEspChip(const std::string& chip);

    // One STM image of the manifest; `data` is filled once the image is selected.
    struct STMUpdate {
        std::string releaseDate;
        int32_t version = 0;
        std::string revision;  // the chip it is built for
        std::string file;      // entry name in the package
        uint32_t crc32 = 0;    // 0: unchecked
        std::vector<uint8_t> data;
    };

    // One file of an ESP image; `data` is filled once the image is selected.
    struct ESPUpdateFile {
        std::string file;    // entry name in the package
        uint32_t crc32 = 0;  // 0: unchecked
        std::vector<uint8_t> data;
        uint32_t address = 0;  // flash address
    };

    static constexpr uint32_t DefaultMaxFlashSize = 0x1000000;

    // One ESP image of the manifest; its files are flashed from the last to the first.
    struct ESPUpdate {
        std::string releaseDate;
        int32_t version = 0;
        std::string revision;  // the chip it is built for
        uint32_t maxFlashSize = DefaultMaxFlashSize;
        std::vector<ESPUpdateFile> files;
    };

    // The outcome of checking a package against one reader: when `error` is not
    // Ok, both images are empty; when it is Ok, either, both or none is set.
    struct SelectedUpdates {
        Error error = Error::Ok;
        std::optional<STMUpdate> stm;
        std::optional<ESPUpdate> esp;
    };

private:
    std::unique_ptr<FwUpdatePrivate> d;
};

// The parsed "manifest.json" of an update package; images in manifest order.
struct UpdateManifest {
    std::string productName;
    std::vector<std::string> supportedRefNumbers;
    int32_t version = 0;
    std::string releaseDate;
    std::vector<FwUpdate::STMUpdate> stmUpdates;
    std::vector<FwUpdate::ESPUpdate> espUpdates;
};

}  // namespace kvd::devices::kelvad::hid::feature
