// What the device library itself costs, measured through the C interface
// against simulated Tarvo readers, and what the same request costs as a raw
// round trip through the simulated hidapi alone. Prints one table (Markdown)
// and the machine it ran on; takes about a minute and needs no arguments.
//
// CPU figures are the whole process's (library, simulator and this program)
// over a wall-clock window, so other load on the machine shows up in them.
#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelvad/kelvad_device_library.h"
#include "simulator/kelvad_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pauses the library is specified to make: 200 ms before each search attempt
// and 200 ms before opening the device found; 50 ms between switching the
// heartbeat off and closing.
constexpr double kOpenPausesMs = 400.0;
constexpr double kFreePausesMs = 50.0;

constexpr int kBackToBackReads = 2000;
constexpr int kIdleReads = 200;
// Longer than the transport's 20 ms of fast polling after the last input, so
// every read starts from the idle 1 ms polling.
constexpr auto kIdleGap = 25ms;
constexpr auto kCpuWindow = 5s;
// The start-up exchange and its fast polling have died down by then.
constexpr auto kSettle = 1s;
constexpr auto kThroughputWindow = 3s;
constexpr int kOpenCycles = 5;
constexpr int kMaxReaders = 4;

constexpr uint16_t kEnvironmentReport = 0x0310;
constexpr uint16_t kAcknowledgeReport = 0x0020;
constexpr uint16_t kHostRequester = 0x4000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Percent of one core the whole process used while `work` ran.
double cpuPercent(const std::function<void()>& work) {
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
    work();
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    return 100.0 * (processCpuSeconds() - cpu0) / wall;
}

struct Percentiles {
    double p50 = 0, p90 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(i, samples.size() - 1)];
    };
    return {at(0.50), at(0.90), at(0.99)};
}

double median(std::vector<double> samples) { return percentiles(std::move(samples)).p50; }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "kelvad_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- the C interface ----

unsigned int openReader(const std::string& serial) {
    kelvad_device_t* devices = nullptr;
    int count = 0;
    kelvad_available_devices(&devices, &count);
    for (int i = 0; i < count; ++i) {
        if (serial != devices[i].sn) continue;
        const kelvad_device_t descriptor = devices[i];
        unsigned int handle = 0;
        const kelvad_error_code code = kelvad_open_device(&descriptor, &handle);
        if (code != NO_ERROR) fail("opening " + serial + " failed with " + std::to_string(code));
        return handle;
    }
    fail("reader " + serial + " is not listed");
}

void readTemperature(unsigned int handle) {
    float value = 0;
    const kelvad_error_code code = kelvad_get_device_temperature(handle, &value);
    if (code != NO_ERROR) fail("a temperature read failed with " + std::to_string(code));
}

// Latencies in ms of reads, each after `gap` (none: back to back).
std::vector<double> timedReads(const std::function<void()>& read, int count, Clock::duration gap) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (gap > Clock::duration::zero()) std::this_thread::sleep_for(gap);
        const auto t0 = Clock::now();
        read();
        out.push_back(ms(Clock::now() - t0));
    }
    return out;
}

// ---- the raw round trip: the bench's own host side over the simulated hidapi ----

class RawReader {
public:
    explicit RawReader(const char* serial) {
        hid_device_info* list = hid_enumerate(0, 0);
        for (hid_device_info* e = list; e != nullptr && !device_; e = e->next) {
            std::string sn;
            for (const wchar_t* p = e->serial_number; p != nullptr && *p != 0; ++p) sn.push_back(static_cast<char>(*p));
            if (sn == serial) device_ = hid_open_path(e->path);
        }
        hid_free_enumeration(list);
        if (!device_) fail(std::string("cannot open the raw reader ") + serial);
    }
    ~RawReader() { hid_close(device_); }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;

    // One environment request, its acknowledgement and its reply.
    void roundTrip() {
        requestNo_ = (requestNo_ + 1) & 0x7F;
        const uint16_t rq = static_cast<uint16_t>(kHostRequester | (requestNo_ << 7));
        unsigned char out[65]{};
        out[1] = static_cast<unsigned char>(kEnvironmentReport & 0xFF);
        out[2] = static_cast<unsigned char>(kEnvironmentReport >> 8);
        out[63] = static_cast<unsigned char>(rq & 0xFF);
        out[64] = static_cast<unsigned char>(rq >> 8);
        if (hid_write(device_, out, sizeof out) != sizeof out) fail("raw write failed");
        bool acknowledged = false;
        for (;;) {
            unsigned char in[64]{};
            if (hid_read_timeout(device_, in, sizeof in, 1000) != sizeof in) fail("raw read failed");
            const uint16_t id = static_cast<uint16_t>(in[0] | (in[1] << 8));
            if (id == kAcknowledgeReport) acknowledged = true;
            if (id == kEnvironmentReport && acknowledged) return;
        }
    }

private:
    hid_device* device_ = nullptr;
    int requestNo_ = 0;
};

// ---- the table ----

std::string msText(double v) {
    char buf[32];
    // The raw round trips take microseconds: they keep four decimals.
    std::snprintf(buf, sizeof buf, v < 0.1 ? "%.4f ms" : v < 10 ? "%.3f ms" : "%.1f ms", v);
    return buf;
}

std::string text(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

void row(const std::string& what, const std::string& library, const std::string& raw = "",
         const std::string& ratio = "") {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), library.c_str(), raw.c_str(), ratio.c_str());
}

void latencyRows(const char* what, const Percentiles& lib, const Percentiles& raw) {
    const auto one = [&](const char* p, double l, double r) {
        row(std::string(what) + " " + p, msText(l), msText(r), r > 0 ? text("%.0fx", l / r) : "-");
    };
    one("p50", lib.p50, raw.p50);
    one("p90", lib.p90, raw.p90);
    one("p99", lib.p99, raw.p99);
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "unknown";
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string serialOf(int i) { return "BENCH" + std::to_string(i); }

}  // namespace

int main() {
    kelvad_sim_reset();
    for (int i = 0; i < kMaxReaders; ++i) {
        if (kelvad_sim_attach("tarvo", serialOf(i).c_str(), 0) < 0) fail("cannot attach a simulated reader");
    }
    if (kelvad_sim_attach("tarvo", "RAW", 0) < 0) fail("cannot attach a simulated reader");

    std::printf("machine: %u cores, %s; load average at start %s\n", std::thread::hardware_concurrency(),
                cpuModel().c_str(), loadAverage().c_str());
    std::fflush(stdout);

    // Raw round trips first, while no library thread runs.
    Percentiles rawBackToBack, rawIdle;
    {
        RawReader raw("RAW");
        const auto trip = [&] { raw.roundTrip(); };
        timedReads(trip, 100, {});
        rawBackToBack = percentiles(timedReads(trip, kBackToBackReads, {}));
        rawIdle = percentiles(timedReads(trip, kIdleReads, kIdleGap));
    }

    // Opening and freeing, one reader at a time.
    std::vector<double> openMs, freeMs;
    for (int i = 0; i < kOpenCycles; ++i) {
        const auto t0 = Clock::now();
        const unsigned int handle = openReader(serialOf(0));
        const auto t1 = Clock::now();
        kelvad_free_device(handle);
        openMs.push_back(ms(t1 - t0));
        freeMs.push_back(ms(Clock::now() - t1));
    }

    std::vector<unsigned int> handles{openReader(serialOf(0))};
    const unsigned int first = handles[0];
    const auto readFirst = [&] { readTemperature(first); };

    timedReads(readFirst, 100, {});
    const Percentiles libBackToBack = percentiles(timedReads(readFirst, kBackToBackReads, {}));
    const Percentiles libIdle = percentiles(timedReads(readFirst, kIdleReads, kIdleGap));

    std::this_thread::sleep_for(kSettle);
    const double idleOne = cpuPercent([] { std::this_thread::sleep_for(kCpuWindow); });

    std::vector<std::pair<int, double>> paced;
    for (int paceMs : {2, 20, 100}) {
        std::this_thread::sleep_for(kSettle);
        const double cpu = cpuPercent([&] {
            const auto end = Clock::now() + kCpuWindow;
            for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(paceMs)) {
                std::this_thread::sleep_until(next);
                readFirst();
            }
        });
        paced.emplace_back(paceMs, cpu);
    }

    // Back to back on one thread per reader. Nothing opens or frees a reader
    // meanwhile, so the threads only read the library's handle map.
    const auto throughput = [](const std::vector<unsigned int>& open) {
        std::atomic<long> reads{0};
        std::vector<std::thread> threads;
        const auto end = Clock::now() + kThroughputWindow;
        const auto t0 = Clock::now();
        for (unsigned int handle : open) {
            threads.emplace_back([&reads, end, handle] {
                long n = 0;
                while (Clock::now() < end) {
                    readTemperature(handle);
                    ++n;
                }
                reads += n;
            });
        }
        for (auto& t : threads) t.join();
        return static_cast<double>(reads.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const double perSecondOne = throughput(handles);

    for (int i = 1; i < kMaxReaders; ++i) handles.push_back(openReader(serialOf(i)));
    std::this_thread::sleep_for(kSettle);
    const double idleFour = cpuPercent([] { std::this_thread::sleep_for(kCpuWindow); }) / kMaxReaders;
    const double perSecondFour = throughput(handles);
    for (unsigned int handle : handles) kelvad_free_device(handle);

    const double openTime = median(openMs);
    const double freeTime = median(freeMs);

    std::printf("\n| what (simulated Tarvo) | library | raw hidapi | ratio |\n|---|---|---|---|\n");
    latencyRows("read latency, back to back,", libBackToBack, rawBackToBack);
    latencyRows("read latency, after 25 ms idle,", libIdle, rawIdle);
    row("CPU per idle open reader, 1 reader", text("%.2f%% of a core", idleOne));
    row("CPU per idle open reader, 4 readers", text("%.2f%% of a core", idleFour));
    for (const auto& [paceMs, cpu] : paced)
        row("CPU, one reader read every " + std::to_string(paceMs) + " ms", text("%.2f%% of a core", cpu));
    row("`kelvad_open_device` (median of " + std::to_string(kOpenCycles) + ")",
        msText(openTime) + " = " + msText(kOpenPausesMs) + " pauses + " + msText(openTime - kOpenPausesMs) + " own");
    row("`kelvad_free_device` (median of " + std::to_string(kOpenCycles) + ")",
        msText(freeTime) + " = " + msText(kFreePausesMs) + " pause + " + msText(freeTime - kFreePausesMs) + " own");
    row("reads per second, 1 reader", text("%.0f", perSecondOne));
    row("reads per second, 4 readers on their own threads",
        text("%.0f", perSecondFour) + text(" (%.0f per reader)", perSecondFour / kMaxReaders));
    std::printf("\nload average at end %s\n", loadAverage().c_str());
    return 0;
}
