#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvd::devices::kelvad::hid::feature {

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
