// The control interface of kelvad_sim_files.h.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "simulator/simulator.h"

using namespace kelvad_sim;

namespace {

// Log text goes out in 50-byte pieces; chunk k covers text offsets k*50 up to k*50+49.
constexpr size_t kLogChunk = 50;

Simulator& sim() { return Simulator::instance(); }

// The storage counterpart of the per-device walk, run under the simulator mutex.
int eachStorage(const char* name, const std::function<void(FilesState&)>& fn) {
    std::lock_guard lk(sim().mutex);
    return sim().forEach(name, [&](Device& d) { fn(d.fw->storage); });
}

// Runs fn on the named reader's file; -1 when there is none.
int withFile(const char* name, uint16_t id, const std::function<void(FileEntry&)>& fn) {
    // found is set only when at least one visited device holds the id, so the result is 0 only if
    // forEach succeeded and some device has the file.
    std::lock_guard lk(sim().mutex);
    bool found = false;
    const int rc = sim().forEach(name, [&](Device& d) {
        auto it = d.fw->storage.files.find(id);
        if (it == d.fw->storage.files.end()) return;
        fn(it->second);
        found = true;
    });
    return rc == 0 && found ? 0 : -1;
}

// The caller must already hold the simulator mutex; the returned pointer goes into the map and is
// valid only while that lock is held.
FileEntry* fileOf(const char* name, uint16_t id) {
    Device* d = sim().find(name);
    if (!d) return nullptr;
    auto it = d->fw->storage.files.find(id);
    return it == d->fw->storage.files.end() ? nullptr : &it->second;
}

Report logChunk(uint16_t rq, uint8_t level, const std::string& text, uint32_t length, size_t k) {
    // The report's second field keeps the top nine bits of rq and puts k in the low seven: rq
    // 0x0123 with k 5 gives 0x0105. Since offset below uses the full k, k 130 shows 2 here but
    // starts at offset 6500.
    Report r = makeReport(0x0070, static_cast<uint16_t>((rq & 0xFF80) | (k & 0x7F)));
    r[2] = level;
    const size_t offset = k * kLogChunk;
    put32(r, 3, static_cast<uint32_t>(offset));
    // The announced total length, which may differ from text.size().
    put32(r, 7, length);
    // A chunk past the end of the text carries only its header: for a 120-character text, chunk 3
    // has offset 150 and no text bytes.
    if (offset < text.size()) putText(r, 11, kLogChunk, text.substr(offset, kLogChunk));
    return r;
}

}  // namespace

extern "C" {

int kelvad_sim_set_file(const char* name, uint16_t id, const char* file_name, int flags, const void* content,
                        size_t length) {
    // content may be null only when length is 0, and flags must fit in one byte.
    if ((!content && length) || flags < 0 || flags > 255) return -1;
    const auto* bytes = static_cast<const uint8_t*>(content);
    FileEntry entry;
    entry.name = file_name ? file_name : "";
    entry.flags = static_cast<uint8_t>(flags);
    entry.content.assign(bytes, bytes + length);
    // Each matching device gets its own copy of entry, which replaces any file already stored
    // under id.
    return eachStorage(name, [&](FilesState& s) { s.files[id] = entry; });
}

int kelvad_sim_remove_file(const char* name, uint16_t id) {
    // Erasing an id that is absent is not an error; the result is forEach's alone.
    return eachStorage(name, [&](FilesState& s) { s.files.erase(id); });
}

int kelvad_sim_set_file_announced_size(const char* name, uint16_t id, long long size) {
    // -1 clears the announced size; 0 to 0xFFFFFFFF is stored as a 32-bit value.
    if (size < -1 || size > 0xFFFFFFFFLL) return -1;
    return withFile(name, id, [&](FileEntry& f) {
        f.announcedSize = size < 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(size));
    });
}

int kelvad_sim_set_file_chunk_fault(const char* name, uint16_t id, int mode, int chunk) {
    if (mode < KELVAD_SIM_CHUNK_OK || mode > KELVAD_SIM_CHUNK_SWAP || chunk < 0) return -1;
    return withFile(name, id, [&](FileEntry& f) {
        // At most one of gapChunk and swapChunk is set and the other becomes -1, so each call
        // replaces the previous fault, and the OK mode clears both.
        f.gapChunk = mode == KELVAD_SIM_CHUNK_GAP ? chunk : -1;
        f.swapChunk = mode == KELVAD_SIM_CHUNK_SWAP ? chunk : -1;
    });
}

int kelvad_sim_get_file(const char* name, uint16_t id, void* buffer, size_t capacity) {
    std::lock_guard lk(sim().mutex);
    const FileEntry* f = fileOf(name, id);
    if (!f) return -1;
    // The result is whatever copyOut returns for the stored content.
    return copyOut(f->content, buffer, capacity);
}

int kelvad_sim_file_write_flags(const char* name, uint16_t id) {
    std::lock_guard lk(sim().mutex);
    const FileEntry* f = fileOf(name, id);
    return f ? f->lastWriteFlags : -1;
}

int kelvad_sim_set_rpc_endpoint(const char* name, uint16_t id, const char* endpoint_name, int flags, int code,
                                const char* text) {
    if (flags < 0 || flags > 255 || code < 0 || code > 0xFFFF) return -1;
    RpcEndpoint endpoint;
    endpoint.name = endpoint_name ? endpoint_name : "";
    endpoint.flags = static_cast<uint8_t>(flags);
    endpoint.code = static_cast<uint16_t>(code);
    endpoint.text = text ? text : "";
    return eachStorage(name, [&](FilesState& s) { s.endpoints[id] = endpoint; });
}

int kelvad_sim_rpc_calls(const char* name, uint16_t id) {
    std::lock_guard lk(sim().mutex);
    Device* d = sim().find(name);
    if (!d) return -1;
    auto it = d->fw->storage.endpoints.find(id);
    // -1 both when no reader matches and when the reader has no endpoint with this id.
    return it == d->fw->storage.endpoints.end() ? -1 : it->second.calls;
}

int kelvad_sim_send_log_chunks(const char* name, uint16_t rq, int level, const char* text, long long length,
                               const int* chunks, size_t count) {
    // length -1 means "announce the text's own length"; otherwise it must fit in 32 bits.
    if (!text || (!chunks && count) || level < 0 || level > 255 || length < -1 || length > 0xFFFFFFFFLL) return -1;
    // Every chunk index is checked before anything is injected, so one bad index sends nothing at
    // all.
    for (size_t i = 0; i < count; ++i)
        if (chunks[i] < 0) return -1;
    const std::string message(text);
    // For "hello" with length -1, whole is 5; with length 400, every chunk announces 400 however
    // short the text is.
    const auto whole = static_cast<uint32_t>(length < 0 ? static_cast<long long>(message.size()) : length);
    std::lock_guard lk(sim().mutex);
    return sim().forEach(name, [&](Device& d) {
        // Chunks are injected in the order listed, so a test can repeat, skip or reorder indices.
        for (size_t i = 0; i < count; ++i)
            sim().inject(d, logChunk(rq, static_cast<uint8_t>(level), message, whole, static_cast<size_t>(chunks[i])));
    });
}

int kelvad_sim_send_log(const char* name, uint16_t rq, int level, const char* text) {
    if (!text) return -1;
    // An empty message still goes out, as one chunk.
    const size_t n = std::max<size_t>(1, (std::strlen(text) + kLogChunk - 1) / kLogChunk);
    std::vector<int> chunks(n);
    std::iota(chunks.begin(), chunks.end(), 0);
    // Passing -1 makes the announced length equal to strlen(text).
    return kelvad_sim_send_log_chunks(name, rq, level, text, -1, chunks.data(), chunks.size());
}

}  // extern "C"
