#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// The optics modules of the 96-well absorbance reader: read (0x0371) or set up
// (0x0370), both answered by one 0x0371 page per module.
class AbsModuleData : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "AbsModuleData";
    static constexpr uint16_t SetupId = reportid::AbsModuleSetup;
    static constexpr uint16_t ReportId = reportid::AbsModuleData;

    // One module, with the values as the page carries them.
    struct ModuleDataResult {
        uint8_t slotIndex = 0;
        std::string refNumber;
        std::string serialNumber;
        std::string productionDate;
        uint8_t maskSupportedPositions = 0;
        uint16_t wavelength = 0;  // nm
        uint16_t fwhm = 0;        // 0.1 nm
        uint8_t ampacity = 0;     // 10 mA
        uint32_t numSetupAttempts = 0;
        uint8_t calibratedSlotIndex = 0;
        uint8_t moduleState = 0;
    };
    using ModuleList = std::vector<ModuleDataResult>;

    explicit AbsModuleData(ProtocolHandler& handler);

    void sendRead(std::optional<ResponseCallback>&& callback = std::nullopt);
    void sendSetup(std::optional<ResponseCallback>&& callback = std::nullopt);

    static ModuleDataResult decode(const RawReport& page);

    void reset() override;
    HandleResult handle(const RawReport& report) override;

    ListenerList<const ModuleList&> moduleListeners;

private:
    // The pages of the reply being received, by page number: a page number
    // below the page count is kept once, so a reader that keeps sending pages
    // never grows this past 255 modules. Touched only on the protocol thread
    // (replies and resets), so it needs no lock.
    std::map<uint8_t, ModuleDataResult> moduleList_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
