#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"

namespace kvd::devices::kelvad::hid::report::request {

// The absorbance measurement and calibration request (0x0320) that the 96-well
// and the single-channel reader share, with the bookkeeping of a calibration
// sequence. The subclasses decode the replies of their reader.
class AbsTriggerMeasurement : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = interfacename::AbsTriggerMeasurement;
    static constexpr uint16_t ReportId = reportid::AbsTrigger;
    // The caller's flags byte of the request, which the reader passes on.
    static constexpr std::size_t FlagsByte = 7;

    using Plate = std::array<float, 96>;
    using Plates = std::vector<Plate>;
    // The payload of a completed measurement: the single-channel reader's
    // optical density in millionths, or the 96-well reader's plates.
    using Result = std::variant<int, Plates>;
    using TextListener = std::function<void(const std::string&)>;

    // is_ref (byte 6) of the request.
    static constexpr uint8_t Measurement = 0;
    static constexpr uint8_t CalibrationStart = 1;
    static constexpr uint8_t CalibrationNext = 2;

    AbsTriggerMeasurement(ProtocolHandler& handler, const std::vector<uint16_t>& reportIds);

    void reset() override;

    // The outcome reaches the caller only through the callback.
    virtual void trigger(uint16_t signalNm, uint16_t referenceNm, uint8_t flags,
                         std::optional<ResponseCallback>&& callback);
    virtual void calibrate(short signalNm, short referenceNm, unsigned char flags,
                           std::optional<ResponseCallback>&& callback);
    virtual uint16_t measurementResponseId() const = 0;
    virtual uint16_t calibrationResponseId() const = 0;

    // Id 0 and an id already taken register nothing.
    void addTextListener(uint64_t id, TextListener&& listener);
    void removeTextListener(uint64_t id);

    bool calibrating() const;
    // The wavelengths the reader confirmed in the running (or last) calibration sequence.
    std::vector<int> calibratedWavelengths() const;

protected:
    // Called from a copy taken under the lock, so a listener may change the map.
    void tellText(const std::string& text) const;

private:
    static RawReport makeRequest(uint16_t signalNm, uint16_t referenceNm, uint8_t isRef, uint8_t flags);
    void calibrationDone(Report::ReturnCode code, short signalNm, short referenceNm);

    // Guards the members below. Taken on the caller's thread (trigger,
    // calibrate, listener changes) and on the protocol thread (handle, reset,
    // calibration results); innermost: nothing else is locked and no listener
    // or callback runs under it.
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, TextListener> textListeners_;
    int32_t lastCalibrationWavelength_ = 0;
    bool calibrating_ = false;
    std::vector<int> calibratedWavelengths_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
