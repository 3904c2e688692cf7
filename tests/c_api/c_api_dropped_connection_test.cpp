// A reader whose connection was dropped answers alike however it was lost:
// pulled from the bus, or given up by the session after a read timed out.
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "c_api/api.h"
#include "device/api_worker.h"
#include "device/features/hid_device_values.h"
#include "protocol/protocol_handler.h"
#include "tests/c_api/c_api_fixture.h"

namespace kelvad_capi_test {
namespace {

using namespace std::chrono_literals;
using kelvad::device::library::detail::Api;

using DroppedConnectionTest = CApiTest;

constexpr const char* kSerial = "R1";

using Answers = std::map<std::string, int>;

// What the capability queries answer.
Answers capabilities(unsigned int handle) {
    return {{"uptime supported", kelvad_device_uptime_supported(handle)},
            {"slot status supported", kelvad_device_slot_status_supported(handle)},
            {"temperature supported", kelvad_device_temperature_supported(handle)},
            {"humidity supported", kelvad_device_humidity_supported(handle)},
            {"readout orientation supported", kelvad_device_readout_orientation_supported(handle)},
            {"parts aligned supported", kelvad_device_parts_aligned_supported(handle)}};
}

// What the value reads answer.
Answers reads(unsigned int handle) {
    unsigned int uptime = 0;
    kelvad_device_slot_state slot = KELVAD_SLOT_STATE_EMPTY;
    float value = 0;
    kelvad_device_readout_orientation orientation = KELVAD_READOUT_ORIENTATION_TOP;
    bool aligned = false;
    kelvad_device_state state = KELVAD_DEVICE_STATE_OK;
    kelvad_device_info_t* info = nullptr;
    EXPECT_EQ(kelvad_create_device_information(&info), NO_ERROR);
    Answers answers{{"uptime", kelvad_get_device_uptime(handle, &uptime)},
                    {"slot status", kelvad_get_device_slot_status(handle, &slot)},
                    {"temperature", kelvad_get_device_temperature(handle, &value)},
                    {"humidity", kelvad_get_device_humidity(handle, &value)},
                    {"readout orientation", kelvad_get_device_readout_orientation(handle, &orientation)},
                    {"parts aligned", kelvad_get_device_parts_aligned(handle, &aligned)},
                    {"status", kelvad_get_device_status(handle, &state)},
                    {"information", kelvad_get_device_information(handle, info)}};
    kelvad_free_device_information(info);
    return answers;
}

// Waits until what the drop left queued on the session's task and protocol
// threads has run, so that the answers below are final ones.
void settle(unsigned int handle) {
    auto device = Api::instance().device(handle);
    ASSERT_TRUE(device);
    auto done = std::make_shared<std::promise<void>>();
    auto settled = done->get_future();
    auto* protocol = &device->protocolHandler();
    device->apiWorker().post([protocol, done] {
        protocol->abortCommunication(false, std::function<void()>([done] { done->set_value(); }));
    });
    ASSERT_EQ(settled.wait_for(5s), std::future_status::ready);
}

void unplug(const char* serial, unsigned int) { ASSERT_EQ(kelvad_sim_detach(serial), 0); }

// A read that is never acknowledged fails after its resends and the session
// drops the connection. The wait for the acknowledgement is shortened on the
// session behind the handle, so the test need not sit out 6 x 5 s.
void timeoutDrop(const char* serial, unsigned int handle) {
    auto device = Api::instance().device(handle);
    ASSERT_TRUE(device);
    device->protocolHandler().setAckTimeout(0x0310, 50ms);
    ASSERT_EQ(kelvad_sim_set_no_ack(serial, 0x0310, 1), 0);
    float temperature = -1;
    ASSERT_EQ(kelvad_get_device_temperature(handle, &temperature), DEVICE_COMMUNICATION_FAILURE);
    EXPECT_EQ(temperature, -1);
}

// Holds the session's task thread from the moment it takes this task until
// release() (at the latest when the hold goes out of scope), so that what is
// posted meanwhile, the session's own drop of the line included, waits.
class TaskThreadHold {
public:
    explicit TaskThreadHold(kelvad::device::library::detail::device::ApiWorker& worker) {
        worker.post([released = released_.get_future().share()] { released.wait(); });
    }
    ~TaskThreadHold() { release(); }
    TaskThreadHold(const TaskThreadHold&) = delete;
    TaskThreadHold& operator=(const TaskThreadHold&) = delete;

    void release() {
        if (!released) released_.set_value();
        released = true;
    }

private:
    std::promise<void> released_;
    bool released = false;
};

// What a dropped connection answers to a read: DEVICE_CLOSED, or
// UNSUPPORTED_OPERATION for a read the model does not offer, which is
// refused before the connection is looked at.
kelvad_error_code closedAnswer(const std::string& model, const std::string& read) {
    const bool kesta = model == "kesta";
    const bool offered = (read != "readout orientation" || kesta) && (read != "parts aligned" || !kesta);
    return offered ? DEVICE_CLOSED : UNSUPPORTED_OPERATION;
}

// A dropped connection answers DEVICE_CLOSED, whatever dropped it. The
// capability queries look at what the reader listed and answer as while it
// was open.
TEST_F(DroppedConnectionTest, UnplugAndTimeoutDropAnswerAlike) {
    struct Path {
        const char* name;
        std::function<void(const char*, unsigned int)> drop;
    };
    const Path paths[] = {{"unplug", unplug}, {"timeout drop", timeoutDrop}};
    for (const char* model : {"tarvo", "kesta"}) {
        SCOPED_TRACE(model);
        std::map<std::string, Answers> readTable;
        std::map<std::string, Answers> capabilityTable;
        Answers whileOpen;
        for (const Path& path : paths) {
            SCOPED_TRACE(path.name);
            kelvad_sim_reset();
            const unsigned int handle = attachAndOpen(model, kSerial);
            ASSERT_NE(handle, 0u);
            whileOpen = capabilities(handle);
            path.drop(kSerial, handle);
            ASSERT_TRUE(eventually([&] { return !kelvad_device_open(handle); }));
            settle(handle);
            readTable[path.name] = reads(handle);
            capabilityTable[path.name] = capabilities(handle);
            kelvad_free_device(handle);
            forget(handle);
        }
        EXPECT_EQ(readTable["timeout drop"], readTable["unplug"]);
        EXPECT_EQ(capabilityTable["timeout drop"], capabilityTable["unplug"]);
        for (const Path& path : paths) {
            SCOPED_TRACE(path.name);
            EXPECT_EQ(capabilityTable[path.name], whileOpen);
            for (const auto& [read, code] : readTable[path.name]) EXPECT_EQ(code, closedAnswer(model, read)) << read;
        }
    }
}

// The line is down before the caller of the read it was lost under hears
// the outcome: calls made at once, while the session may not yet have closed
// its line (its task thread is held here, which keeps that moment open),
// answer DEVICE_CLOSED too. A read the session gives up drops the line; an
// unplug takes it while the read waits for its acknowledgement.
TEST_F(DroppedConnectionTest, CallsRightAfterTheReadTheLineWentUnderAnswerDeviceClosed) {
    using Device = kelvad::device::library::detail::device::HidSerialDevice;
    struct Loss {
        const char* name;
        std::chrono::milliseconds ackTimeout;
        std::function<void()> whileTheReadWaits;
        kelvad_error_code heard;
    };
    const Loss losses[] = {
        {"given up", 50ms, [] {}, DEVICE_COMMUNICATION_FAILURE},
        {"unplugged", 5000ms,
         [] {
             ASSERT_EQ(kelvad_sim_wait_received(0x0310, 1, 10000), 1);
             unplug(kSerial, 0);
         },
         DEVICE_OPERATION_FAILED},
    };
    for (const char* model : {"tarvo", "kesta"}) {
        SCOPED_TRACE(model);
        for (const Loss& loss : losses) {
            SCOPED_TRACE(loss.name);
            kelvad_sim_reset();
            const unsigned int handle = attachAndOpen(model, kSerial);
            ASSERT_NE(handle, 0u);
            std::shared_ptr<Device> device = Api::instance().device(handle);
            ASSERT_TRUE(device);
            device->protocolHandler().setAckTimeout(0x0310, loss.ackTimeout);
            ASSERT_EQ(kelvad_sim_set_no_ack(kSerial, 0x0310, 1), 0);

            // The first hold keeps the read's task queued until the second
            // hold is queued behind it; the read then goes out, and the second
            // hold keeps whatever the session posts when the line goes waiting.
            std::optional<TaskThreadHold> first(std::in_place, device->apiWorker());
            float temperature = -1;
            auto lost = device->deviceValues().getTemperature(&temperature);
            TaskThreadHold window(device->apiWorker());
            first.reset();
            loss.whileTheReadWaits();
            ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
            ASSERT_EQ(lost.get(), loss.heard);

            EXPECT_FALSE(kelvad_device_open(handle));
            // A call that still found the line open would wait behind the hold.
            auto calls = std::async(std::launch::async, [handle] { return reads(handle); });
            const bool answeredInWindow = calls.wait_for(10s) == std::future_status::ready;
            window.release();
            EXPECT_TRUE(answeredInWindow);
            for (const auto& [read, code] : calls.get()) EXPECT_EQ(code, closedAnswer(model, read)) << read;
            kelvad_free_device(handle);
            forget(handle);
        }
    }
}

}  // namespace
}  // namespace kelvad_capi_test
