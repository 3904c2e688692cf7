// The last reports that crossed the simulated bus, both directions.
//
// Bounded, because the log is written under the simulator's one mutex: a log
// that grew without end would stall every simulated reader whenever it had to
// move to bigger storage, and a long benchmark or stress run would measure the
// simulator instead of the host. Entries keep the index they were logged
// under, so a test can note the count before an exchange and read from there.
// Guarded by Simulator::mutex like the rest of the simulator.
#pragma once

#include <cstddef>
#include <vector>

#include "simulator/kelvad_sim.h"

namespace kelvad_sim {

class TrafficLog {
public:
    static constexpr size_t capacity = KELVAD_SIM_TRAFFIC_CAPACITY;

    void add(const kelvad_sim_traffic_t& entry) {
        // Storage grows with use up to the capacity, then the oldest slot is reused.
        if (entries_.size() < capacity)
            entries_.push_back(entry);
        else
            entries_[total_ % capacity] = entry;
        ++total_;
    }

    // Entries logged since the last clear, also those no longer kept.
    size_t count() const { return total_; }

    // Null when the index was never logged or has already been overwritten.
    const kelvad_sim_traffic_t* at(size_t index) const {
        if (index >= total_ || total_ - index > entries_.size()) return nullptr;
        return &entries_[index % capacity];
    }

    void clear() {
        entries_.clear();
        total_ = 0;
    }

private:
    std::vector<kelvad_sim_traffic_t> entries_;
    size_t total_ = 0;
};

}  // namespace kelvad_sim
