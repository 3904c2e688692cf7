#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "reports/request/abs_trigger_measurement.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// The absorbance trigger of the 96-well reader: assembles the 0x0500 pages of
// a measurement into plates, has the reader repeat its last measurement when
// pages came out of order, and checks that the reply is for the wavelengths
// that were asked for. A calibration is followed by a status read.
class TarvoTriggerMeasurement : public AbsTriggerMeasurement {
public:
    static constexpr uint16_t ReplyId = reportid::TarvoData;
    static constexpr std::chrono::seconds PageTimeout{110};
    // Byte 7 of the stored request: asks the reader for its last measurement again.
    static constexpr uint8_t RequestRepeat = 0x08;
    // Byte 60 of a page.
    static constexpr uint8_t PageResult = 0x01;
    static constexpr uint8_t PageAuxiliary = 0x02;
    static constexpr uint8_t PageRepeated = 0x08;
    static constexpr uint8_t PageEndsRequest = 0x10;
    static constexpr std::string_view MismatchName = "Tarvo-mismatched-absorbance-measurement-report";

    explicit TarvoTriggerMeasurement(ProtocolHandler& handler);

    void reset() override;
    HandleResult handle(const RawReport& report) override;
    void trigger(uint16_t signalNm, uint16_t referenceNm, uint8_t flags,
                 std::optional<ResponseCallback>&& callback) override;
    void calibrate(short signalNm, short referenceNm, unsigned char flags,
                   std::optional<ResponseCallback>&& callback) override;
    uint16_t measurementResponseId() const override { return ReplyId; }
    uint16_t calibrationResponseId() const override { return ReplyId; }

    // Told the plates of every completed measurement (an empty list after a
    // wavelength mismatch), and the auxiliary plates.
    ListenerList<const Plates&> resultListeners;
    ListenerList<const Plates&> auxListeners;

private:
    struct Buffers {
        Plates resultPlates;
        Plates auxPlates;
    };
    void logPage(const RawReport& report) const;
    void markRepeat(uint32_t replyId);

    // Guards the measurement state below. The caller's thread takes it in
    // trigger and reset, the protocol thread in handle; the bookkeeping's own
    // lock is the only one taken under it, and no listener runs under it.
    mutable std::mutex mutex_;
    int32_t configuredSignalWavelength_ = 0;
    int32_t configuredReferenceWavelength_ = 0;
    uint32_t partCounter_ = 0;
    bool sequenceError_ = false;
    std::optional<Buffers> measurementBuffers_;  // engaged while a measurement is received
};

}  // namespace kvd::devices::kelvad::hid::report::request
