// A simulated reader's files and RPC endpoints (kelvad_sim_files.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvad_sim {

struct FileEntry {
    std::string name;    // at most 51 characters go out in the list
    uint8_t flags = 0;   // as the list carries them: 0x80 readable, 0x40 writable
    std::vector<uint8_t> content;
    std::optional<uint32_t> announcedSize;  // named by the list and the read reply instead of the content's size
    // Read faults: content chunk left out, or sent after the one that follows it (-1 none).
    int gapChunk = -1;
    int swapChunk = -1;
    int lastWriteFlags = -1;  // flags byte of the last accepted write request
};

struct RpcEndpoint {
    std::string name;  // at most 55 characters go out in the list
    uint8_t flags = 0;
    uint16_t code = 0;  // acknowledgement code of a call; 0 accepts it
    std::string text;
    int calls = 0;
};

struct FilesState {
    std::map<uint16_t, FileEntry> files;
    std::map<uint16_t, RpcEndpoint> endpoints;
};

}  // namespace kelvad_sim
