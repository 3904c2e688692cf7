#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// The reader's remote procedures: the list of endpoints (0x0280) and the call
// of one (0x0290), which carries nothing but the endpoint's id and whose whole
// result is the reader's acknowledgement.
//
// The table changes on the protocol thread and is read from callers' threads:
// it is guarded by `mutex_`, which is never held while the engine is called or
// a listener or callback runs.
class SupportedRpcs : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "SupportedRpcs";

    static constexpr uint16_t ListId = reportid::RpcList;
    static constexpr uint16_t ExecuteId = reportid::RpcStart;

    using EndpointTable = std::unordered_map<uint16_t, std::string>;

    explicit SupportedRpcs(ProtocolHandler& handler);

    // Completes with a copy of the whole table as EndpointTable.
    void sendRead(std::optional<ResponseCallback>&& callback = std::nullopt);
    // Only endpoints a list brought since the last reset can be called.
    void execute(uint16_t endpoint, std::optional<ResponseCallback>&& callback = std::nullopt);

    EndpointTable endpoints() const;
    bool endpointsRead() const;
    void addListener(std::function<void(const EndpointTable&)> listener);

    void reset() override;
    HandleResult handle(const RawReport& report) override;

private:
    mutable std::mutex mutex_;  // guards the members below
    bool endpointsRead_ = false;
    EndpointTable endpoints_;

    ListenerList<const EndpointTable&> listeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
