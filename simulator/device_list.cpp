// KELVAD_SIM_DEVICES: the readers a preloaded simulator starts with.
//   entry[,entry...]   entry = model[-boot]:name
// model is tarvo, pelto or kesta; "-boot" starts the reader in its bootloader;
// name is its application serial number (and how control calls address it).
#include <cstdio>
#include <sstream>

#include "simulator/simulator.h"

namespace kelvad_sim {

void parseDeviceList(Simulator& sim, const char* list) {
    std::stringstream in(list);
    std::string entry;
    while (std::getline(in, entry, ',')) {
        if (entry.empty()) continue;
        const auto colon = entry.find(':');
        std::string model = entry.substr(0, colon);
        const std::string name = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
        Mode mode = Mode::Application;
        if (const auto dash = model.find('-'); dash != std::string::npos) {
            if (model.substr(dash + 1) != "boot") {
                std::fprintf(stderr, "kelvad_sim: KELVAD_SIM_DEVICES: unknown mode in '%s'\n", entry.c_str());
                continue;
            }
            mode = Mode::Bootloader;
            model.resize(dash);
        }
        const auto m = modelFromName(model);
        if (!m) {
            std::fprintf(stderr, "kelvad_sim: KELVAD_SIM_DEVICES: unknown model in '%s'\n", entry.c_str());
            continue;
        }
        sim.attach(*m, name, mode);
    }
}

}  // namespace kelvad_sim
