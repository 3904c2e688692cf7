// The model of one reader's firmware: its state, and how a request from the
// host is turned into an acknowledgement and replies. Each report id's device
// side lives in its own source under reports/ and is installed in the handler
// map by installHandlers (handlers.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simulator/reports/absorbance_state.h"
#include "simulator/reports/flash_state.h"
#include "simulator/reports/files_state.h"
#include "simulator/sim_report.h"

namespace kelvad_sim {

using Clock = std::chrono::steady_clock;

enum class Model { Tarvo, Pelto, Kesta };
enum class Mode { Application = 0, Bootloader = 1 };

struct Field {
    std::string name;
    uint8_t type = 1;            // wire type code, 0 to 15
    std::vector<uint8_t> value;  // u32/float: 4 bytes LE, bool: 1 byte, text/raw: the bytes
    uint8_t access = 1;          // bit 0 readable, bit 1 writable
};

struct StatusValues {
    uint8_t initialized = 1;
    uint8_t occupied = 0;
    uint8_t errorCode = 0;
    uint8_t measuring = 0;
    int bootCompleted = -1;  // -1: follows the boot time after power-on
    long long uptime = -1;   // -1: seconds since power-on
};

struct EnvValues {
    int16_t temperature = 2350;  // hundredths of a degree
    int16_t humidity = 4512;     // thousandths
    int16_t accel[3] = {0, 0, 1000};
};

struct EspValues {
    uint8_t connectionState = 3;
    uint8_t lastConnectionError = 0;
    uint8_t cloud = 1;
    uint32_t lastCloudError = 0;
    uint8_t selfTest = 1;
    uint32_t selfTestErrors = 0;
    uint8_t wifiMode = 1;
    int16_t rssi = -60;
};

// The luminescence reader's plate, its last measurement (which a request with
// the repeat bit asks for again) and the faults tests ask for. A fault applies
// to the next `...Transmissions` transmissions, to all of them when negative.
struct KestaValues {
    float plate[96] = {};        // what a well gives when selected; unselected wells give 0
    bool measured = false;       // `last` holds a measurement
    float last[96] = {};
    uint32_t lastIntegrationUs = 0;
    long long receivedIntegrationUs = -1;  // of the last 0x0340 request, -1 none yet
    int repeats = 0;                       // requests with the repeat bit
    long long replyIntegrationUs = -1;     // echoed in the pages instead of the measured one; -1 echo
    int gapPage = -1;                      // left out
    int gapTransmissions = 0;
    int swapPage = -1;                     // sent after the page that follows it
    int swapTransmissions = 0;
};

// One optics module of an absorbance reader, as its 0x0371 page carries it.
struct ModuleValues {
    uint8_t slotIndex = 0;
    std::string refNumber;       // at most 11 characters go out
    std::string serialNumber;    // at most 12
    std::string productionDate;  // at most 11
    uint8_t maskSupportedPositions = 0;
    uint16_t wavelength = 0;  // nm
    uint16_t fwhm = 0;        // 0.1 nm
    uint8_t ampacity = 0;     // 10 mA
    uint32_t setupAttempts = 0;
    uint8_t calibratedSlotIndex = 0;
    uint8_t state = 0;
};

// How the reader treats one report id; set by tests to provoke the host's
// error paths.
struct Behaviour {
    std::optional<uint16_t> ackCode;  // refuse with this code (0: accept)
    std::string ackText;
    bool noAck = false;     // neither acknowledge nor answer
    bool noAnswer = false;  // acknowledge, never send the data
    int ackDelayMs = 0;
    int answerDelayMs = 0;
    bool pagesReversed = false;
    int split = 0;  // applies to reports the reader sends with this id
};

class Exchange;
// Receives one 0x0030 chunk of a transfer the host started earlier.
using BulkSink = std::function<void(Exchange&, uint32_t offset, uint32_t length, const uint8_t* data, size_t n)>;

class Firmware {
public:
    Firmware(Model model, Mode mode, const std::string& serial);

    Model model;
    Mode mode;
    int apiVersion = 3;  // 0: 0x0050 is not listed
    std::vector<uint16_t> capabilities[2];
    std::map<uint16_t, Field> fields;
    StatusValues status;
    EnvValues environment;
    uint32_t versions[6] = {};
    uint32_t progressRemainingMs = 0;
    uint8_t progressPercent = 0;
    EspValues esp;
    AbsorbanceState absorbance;
    KestaValues kesta;
    std::vector<int16_t> wavelengths;  // 0x0330 slots in order, at most 30; the rest read 0
    std::vector<ModuleValues> modules;
    FlashState flash;
    FilesState storage;  // files and RPC endpoints
    int heartbeat = -1;  // last value the host sent, -1 none yet
    bool locked = false;
    int bootTimeMs = 0;
    Clock::time_point poweredOn = Clock::now();
    std::map<uint16_t, Behaviour> behaviours;
    std::map<uint16_t, BulkSink> bulkSinks;  // by the requestNo bits of the transfer

    // The capability list as the reader reports it in its current mode.
    std::vector<uint16_t> listedIds() const;
    bool lists(uint16_t id) const;
    bool bootCompleted(Clock::time_point now) const;
    // Drops what does not survive a restart.
    void powerOn(Clock::time_point now);
};

// One request from the host being answered.
class Exchange {
public:
    Exchange(Firmware& fw, const Report& request, Clock::time_point now)
        : fw(fw), request(request), now(now) {}

    Firmware& fw;
    const Report& request;
    Clock::time_point now;

    uint16_t rq() const { return rqOf(request); }
    uint16_t requestNoBits() const { return rq() & 0x3F80; }
    // A reply of `id` that carries the request's message field.
    Report replyTo(uint16_t id) const { return makeReport(id, rq()); }
    void reply(const Report& r) { replies.push_back(r); }
    void refuse(uint16_t code, std::string text) {
        ackCode = code;
        ackText = std::move(text);
    }
    void noAcknowledge() { acknowledge = false; }
    void rebootAfterAck() { reboot = true; }
    // Delayed answers still owed for `id` are dropped (the host aborted it).
    void cancelAnswers(uint16_t id) { cancelled = id; }

    bool acknowledge = true;
    uint16_t ackCode = 0;
    std::string ackText;
    std::vector<Report> replies;
    bool reboot = false;
    std::optional<uint16_t> cancelled;
};

using Handler = std::function<void(Exchange&)>;
using HandlerMap = std::map<uint16_t, Handler>;

const HandlerMap& handlers();

// What the reader sends back for one request, before delays are applied.
struct Answer {
    std::optional<Report> ack;
    std::vector<Report> data;
    int ackDelayMs = 0;
    int answerDelayMs = 0;
    bool reboot = false;
    std::optional<uint16_t> cancelled;
};

Answer receive(Firmware& fw, const Report& request, Clock::time_point now);
Report makeAck(uint16_t ackedId, uint16_t code, const std::string& text, uint16_t rq);

// Model defaults (models.cpp).
const char* modelName(Model m);
std::optional<Model> modelFromName(const std::string& name);
uint16_t productId(Model m, Mode mode);
std::string defaultBootSerial(Model m, const std::string& appSerial, bool& hasSerial);

}  // namespace kelvad_sim
