#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "device/api_worker.h"
#include "device/features/hid_device_values.h"
#include "device/features/hid_measurements.h"
#include "device/features/hid_update.h"
#include "device/hid_serial_device.h"
#include "device/hid_worker.h"
#include "firmware_update/bootloader_reboot.h"
#include "protocol/protocol_handler.h"

namespace kelvad::device::library::detail::device {

class HidSerialDevicePrivate {
public:
    using ProtocolHandler = kvd::devices::kelvad::hid::report::ProtocolHandler;
    using ReconnectResult = kvd::devices::kelvad::hid::report::request::BootloaderReboot::ReconnectResult;

    HidSerialDevicePrivate(HidSerialDevice* owner, ApiStructRegistry* registry, SearchLimits searchLimits);
    ~HidSerialDevicePrivate();

    void registerCommonReports();
    void installHooks();
    void startProtocolThread();
    void stopProtocolThread();
    // Threads stopped and joined, the line closed; safe to call again.
    void shutDown();
    void protocolLoop();
    void wake();
    void onError(int code, const std::string& message);

    // Initialisation chain: handshake, type, mode test, polling; `done` gets 0 or a code.
    void initialize(std::function<void(int)>&& done);
    void determineTypeFromVidPidAndFields(std::function<void()>&& next);
    void registerTypeSpecificReports();
    void registerCapabilityTriggers(const std::vector<uint16_t>& reportIds);
    void reconnect(std::function<void(ReconnectResult)>&& resultCallback);
    void startReconnectChain(std::function<void(ReconnectResult)>&& resultCallback);
    // Who the rebooted reader may come back as: its own ids and serial, and a
    // Tarvo's other ids without a serial.
    std::vector<HidCandidate> reconnectCandidates() const;
    // Called as a reboot begins, while the reader is still on the line: the
    // other readers listed under the reconnect candidates' ids then, with
    // their paths and serials, which the reconnect leaves alone.
    void noteOtherReaders();

    // The HID worker slot. The worker is only ever destroyed outside every
    // lock the protocol thread waits for, and never on the protocol thread.
    // A line marked dropped counts as down from then on, whatever worker the
    // slot holds or is given.
    bool hidRunning() const;
    // Any thread, at once: the line counts as down before whoever hears why
    // it was dropped gets the answer, so that no call made after that answer
    // finds it open. The worker itself goes later, on the task thread.
    void markLineDropped();
    void setHidClosing(bool closing);
    void replaceHidWorker(std::unique_ptr<HidWorker> worker);
    void dropHidWorker() { replaceHidWorker(nullptr); }
    void copyIdentityFromWorker();

    HidSerialDevice* owner;
    std::atomic<int32_t> type{0};
    std::atomic<OpenMode> openMode{OpenMode::Normal};
    OpenMode requestedMode = OpenMode::Normal;  // written before any other thread starts
    const SearchLimits searchLimits;
    // Every report callback, engine task, engine hook and onError runs on the
    // protocol thread, one engine step at a time, so a step only queues
    // requests or posts tasks and never waits for the HID or task thread.
    std::atomic<bool> running{false};
    // Wake-ups of the protocol thread. The threads that queue work or move a
    // report only raise the flag: they never wait for the current step, so a
    // reply read while a step runs is not held up on the HID thread. Held only
    // to set or test the flag, and never while another lock is taken.
    std::mutex wakeMutex;
    std::condition_variable wakeup;
    bool wakePending = false;  // guarded by wakeMutex
    ProtocolHandler protocol;
    std::atomic<int> lastErrorCode{0};
    mutable std::mutex errorMutex;
    std::string lastErrorMessage;

    // An opening reboots a reader found in the wrong mode once at most.
    std::atomic<bool> openingRebootDone{false};
    // Stops a reconnect search when the session closes.
    std::stop_source closingSource;

    mutable std::mutex hidMutex;
    std::unique_ptr<HidWorker> hidWorker;
    // Guarded by hidMutex; set once and never cleared: nothing reopens a dropped line.
    bool lineDropped = false;

    mutable std::mutex identityMutex;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;
    // The other readers noted as the last reboot began; guarded by identityMutex.
    OtherReaders otherReaders;

    std::unique_ptr<features::HidDeviceValues> deviceValues;
    std::unique_ptr<features::HidMeasurements> measurements;
    std::unique_ptr<features::HidUpdate> update;

    std::jthread protocolThread;
    // Declared last: its thread, which runs tasks that use everything above, is
    // stopped and joined first.
    ApiWorker apiWorker;
};

}  // namespace kelvad::device::library::detail::device
