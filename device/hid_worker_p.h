#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <hidapi/hidapi.h>

#include "device/hid_worker.h"
#include "protocol/raw_report.h"

namespace kelvad::device::library::detail::device {

class HidWorkerPrivate {
public:
    enum class ConnectResult : int32_t { Found = 0, NotFound = 1, Ambiguous = 2 };
};

class HidApiWorkerPrivate : public HidWorkerPrivate {
public:
    HidApiWorkerPrivate(kvd::devices::kelvad::hid::report::ProtocolHandler& protocol, HidWorker* owner,
                        SearchLimits limits)
        : protocol(protocol), owner(owner), limits(limits) {}
    ~HidApiWorkerPrivate();

    void start(std::vector<HidCandidate> candidates, bool checkAmbiguity, OtherReaders others,
               std::stop_token cancel, std::promise<ConnectResult> promise);

    hid_device* device = nullptr;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;
    std::string path;
    std::atomic<bool> running{false};
    std::atomic<bool> closing{false};
    unsigned char readBuffer[kvd::devices::kelvad::hid::report::RawReport::Size]{};
    std::vector<uint8_t> receiveBuffer;
    kvd::devices::kelvad::hid::report::ProtocolHandler& protocol;
    HidWorker* owner;
    const SearchLimits limits;

private:
    struct Opened {
        hid_device* handle = nullptr;
        HidEntry entry;
    };

    // What a listed entry must show to be taken for a candidate.
    enum class SerialMatch {
        Exact,          // the candidate's serial; an empty one takes an entry without a serial
        ExactNonEmpty,  // the candidate's serial, which must not be empty
        Any,            // the candidate's ids are enough
    };

    void body(std::stop_token stop, std::vector<HidCandidate> candidates, bool checkAmbiguity,
              OtherReaders others, std::stop_token cancel, std::promise<ConnectResult> promise);
    ConnectResult connect(const std::vector<HidCandidate>& candidates, bool checkAmbiguity,
                          const OtherReaders& others, std::stop_token stop, std::stop_token cancel);
    // Opens the first listed entry that fits a candidate, candidates in order.
    Opened openDevice(const std::vector<HidCandidate>& candidates, const std::vector<HidEntry>& listed,
                      SerialMatch match, std::stop_token stop, std::stop_token cancel);
    void readWriteLoop(std::stop_token stop);
    bool writeOne(unsigned char* buffer);
    void ioError(const char* what);
    void close();

    // Declared last: destroyed (stopped and joined) before the members it uses.
    std::jthread ioThread;
};

}  // namespace kelvad::device::library::detail::device
