#pragma once

#include <any>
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
#include "reports/request/bulk_transfer.h"
#include "reports/request/listener_list.h"

namespace kvd::devices::kelvad::hid::report::request {

// The reader's numbered, typed data fields: their descriptions (0x0220), value
// reads (0x0200, long values continued in 0x0030 chunks) and writes (0x0210).
// The table is changed on the protocol thread and read from callers' threads;
// everything handed out is a copy taken under the table's lock.
class DataFields : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "DataFields";

    static constexpr uint16_t ReadId = reportid::DataFieldRead;
    static constexpr uint16_t WriteId = reportid::DataFieldWrite;
    static constexpr uint16_t DescriptionId = reportid::DataFieldDescription;
    static constexpr uint16_t QueueDepthField = datafield::QueueDepth;

    using Value = std::variant<uint32_t, float, bool, std::string, std::vector<uint8_t>>;

    enum Type : uint32_t { Raw = 0, Unsigned = 1, Text = 2, Boolean = 3, Float = 4 };
    enum Access : uint8_t { Readable = 1, Writable = 2 };

    struct Field {
        std::string name;
        std::optional<Value> value;
        uint32_t type = 0;     // effective type 0 to 4
        uint8_t wireType = 0;  // as the device last declared it, 0 to 15
        uint8_t access = 0;    // Readable | Writable
    };
    using FieldTable = std::unordered_map<uint16_t, Field>;

    explicit DataFields(ProtocolHandler& handler);

    void readDataFieldIds(std::optional<ResponseCallback>&& callback = std::nullopt);
    void readDataFieldValue(uint16_t id, std::optional<ResponseCallback>&& callback = std::nullopt);
    void readDataFieldValues(std::vector<uint16_t> ids, std::optional<ResponseCallback>&& callback = std::nullopt);
    void readAllDataFieldValues(std::optional<ResponseCallback>&& callback = std::nullopt);
    void writeDataFieldValue(uint16_t id, const Field& field, std::optional<ResponseCallback>&& callback = std::nullopt);

    Field dataField(uint16_t id) const;
    FieldTable fields() const;
    bool fieldIdsRead() const;

    void addFieldListener(std::function<void(uint16_t, const Field&)> listener);
    void addResetListener(std::function<void()> listener);

    static std::string valueToString(const Value& value);

    // The value of kind T a completed read carries; null when the payload is
    // no field, the field has no value, or its value is of another kind.
    template <typename T>
    static const T* payloadValue(const std::any& payload) {
        const auto* field = std::any_cast<Field>(&payload);
        if (field == nullptr || !field->value) return nullptr;
        return std::get_if<T>(&*field->value);
    }

    // The value-read request for one field, as this class sends it; the engine
    // sends the request-queue depth read (field 7) with these bytes itself.
    static RawReport valueReadRequest(uint16_t id);
    // The request-queue depth a completed read of field 7 carries: the field's
    // unsigned value read as signed; empty when the payload is no field or its
    // value is not a number.
    static std::optional<int32_t> queueDepthFromPayload(const std::any& payload);

    void reset() override;
    HandleResult handle(const RawReport& report) override;

private:
    // A value reply that announced more bytes in 0x0030 chunks.
    struct Continuation {
        uint16_t fieldId = 0;
        uint32_t replyId = 0;  // the read it answers
        bool text = false;
        std::vector<uint8_t> bytes;  // the value so far
        bulk::Reception reception;
    };

    HandleResult handleDescription(const RawReport& report, std::optional<uint32_t> replyId);
    HandleResult handleValue(const RawReport& report, std::optional<uint32_t> replyId);
    HandleResult handleContinuation(const RawReport& report, std::optional<uint32_t> replyId);
    void readBack(uint16_t id);

    mutable std::mutex mutex_;  // guards the members below
    bool fieldIdsRead_ = false;
    FieldTable fields_;
    std::unordered_map<uint16_t, Continuation> continuations_;

    ListenerList<uint16_t, const Field&> fieldListeners_;
    ListenerList<> resetListeners_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
