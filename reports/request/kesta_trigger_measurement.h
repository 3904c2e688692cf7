#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/protocol_constants.h"
#include "reports/request/listener_list.h"
#include "reports/request/lum_trigger_measurement.h"
#include "reports/request/plate_pages.h"

namespace kvd::devices::kelvad::hid::report::request {

// A luminescence measurement of the 96-well luminescence reader: trigger
// 0x0340, result pages 0x0600. Pages out of order make the last page ask the
// engine to send the request again with the repeat bit set, so the reader
// repeats its last measurement; the engine bounds those resends.
//
// trigger() runs on the caller's thread (the task thread), handle() and reset()
// on the protocol thread. An abort (a failed read on the HID thread, a reboot)
// resets the state on the protocol thread at any moment, also while a trigger
// is being set up, so the state is locked.
class KestaTriggerMeasurement : public LumTriggerMeasurement {
public:
    static constexpr uint16_t RequestId = reportid::KestaTrigger;
    static constexpr uint16_t ReplyId = reportid::KestaData;
    static constexpr uint8_t RepeatLastMeasurement = 0x01;  // request byte 19
    static constexpr std::string_view MismatchName = "mismatched-luminescence-measurement-report";

    explicit KestaTriggerMeasurement(ProtocolHandler& handler);

    // The reader takes the integration time as 32 bits; anything else would
    // arrive cut off and make the reader integrate for another time.
    static bool integrationTimeFits(int64_t integrationTimeUs);

    // selectedWells points at 96 flags (null selects none). An integration time
    // that does not fit is refused: the callback hears Failed at once and
    // nothing is sent.
    void trigger(int64_t integrationTimeUs, uint8_t flags, const bool* selectedWells,
                 std::optional<ResponseCallback>&& callback);

    void reset() override;
    HandleResult handle(const RawReport& report) override;

    // Text listeners are keyed so their owner can remove them again.
    uint64_t addTextListener(std::function<void(const std::string&)> listener);
    void removeTextListener(uint64_t id);

    ListenerList<bool> completionListeners;
    ListenerList<const plate::Plates&> auxListeners;
    ListenerList<int> progressListeners;

private:
    struct Buffers {
        plate::Plates resultPlates;
        plate::Plates auxPlates;
        bool sequenceError = false;
    };

    // What a page decided, carried out by handle() without the lock.
    enum class Next { NoMeasurement, Wait, DeliverAux, Mismatch, Resend, Deliver };
    struct Decision {
        Next next = Next::Wait;
        bool outOfOrder = false;
        int64_t configuredIntegrationTime = 0;
        plate::Plates plates;
    };

    void tellText(const std::string& text);
    void markRepeat(uint32_t replyId);
    // Under mutex_.
    Decision takePage(const RawReport& report, uint32_t replyId);

    // Guards the measurement state below. The caller's thread takes it in
    // trigger, the protocol thread in handle and reset; the bookkeeping's own
    // lock is the only one taken under it, and no listener runs under it.
    std::mutex mutex_;
    int64_t configuredIntegrationTime = 0;
    uint32_t partCounter = 0;
    std::optional<Buffers> measurementBuffers;  // engaged while a measurement is received

    // Guards textListeners and nextTextListenerId; held only to copy or change them.
    std::mutex textMutex_;
    std::unordered_map<uint64_t, std::function<void(const std::string&)>> textListeners;
    uint64_t nextTextListenerId = 1;
};

}  // namespace kvd::devices::kelvad::hid::report::request
