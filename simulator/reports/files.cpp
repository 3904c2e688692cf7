#include <algorithm>
#include <memory>

#include "simulator/reports/reports.h"

namespace kelvad_sim {

namespace {

// Largest file the reader takes in a write.
constexpr uint32_t kMaxFile = 1024 * 1024;
constexpr uint8_t kReadable = 0x80;
constexpr uint8_t kWritable = 0x40;

uint32_t announced(const FileEntry& f) {
    return f.announcedSize ? *f.announcedSize : static_cast<uint32_t>(f.content.size());
}

}  // namespace

// The file list: one reply per file, each with the number of files; a reader
// without files sends one reply of count 0.
void installFileList(HandlerMap& map) {
    map[0x0260] = [](Exchange& ex) {
        const auto& files = ex.fw.storage.files;
        if (files.empty()) {
            ex.reply(ex.replyTo(0x0260));
            return;
        }
        for (const auto& [index, f] : files) {
            Report r = ex.replyTo(0x0260);
            put16(r, 2, index);
            put16(r, 4, static_cast<uint16_t>(files.size()));
            putText(r, 6, 51, f.name);
            put32(r, 57, announced(f));
            r[61] = f.flags;
            ex.reply(r);
        }
    };
}

namespace {
// The file the request names when it allows the access; otherwise the
// request is refused and there is none.
FileEntry* fileAllowing(Exchange& ex, uint16_t index, uint8_t access, const char* refusal) {
    auto& files = ex.fw.storage.files;
    auto it = files.find(index);
    if (it == files.end()) {
        ex.refuse(2, "unknown file");
        return nullptr;
    }
    if (!(it->second.flags & access)) {
        ex.refuse(2, refusal);
        return nullptr;
    }
    return &it->second;
}
}  // namespace

// A read: the reply names the size, the content follows in 0x0030 chunks of 52
// bytes with the content's own length, under the read's message field.
void installFileRead(HandlerMap& map) {
    map[0x0240] = [](Exchange& ex) {
        const uint16_t index = get16(ex.request, 2);
        const FileEntry* found = fileAllowing(ex, index, kReadable, "file not readable");
        if (found == nullptr) return;
        const FileEntry& f = *found;
        Report r = ex.replyTo(0x0240);
        put16(r, 2, index);
        r[4] = f.flags;
        put32(r, 5, announced(f));
        ex.reply(r);
        const size_t first = ex.replies.size();
        replyContinuation(ex, f.content, 0);
        const size_t chunks = ex.replies.size() - first;
        auto chunk = [&](int k) { return ex.replies.begin() + static_cast<std::ptrdiff_t>(first + k); };
        if (f.swapChunk >= 0 && static_cast<size_t>(f.swapChunk) + 1 < chunks) {
            std::iter_swap(chunk(f.swapChunk), chunk(f.swapChunk + 1));
        }
        if (f.gapChunk >= 0 && static_cast<size_t>(f.gapChunk) < chunks) ex.replies.erase(chunk(f.gapChunk));
    };
}

// A write: the request names the size, the content follows in 0x0030 chunks
// of the same requestNo, each in its place and naming that size. The file
// changes only once the whole content arrived.
void installFileWrite(HandlerMap& map) {
    map[0x0250] = [](Exchange& ex) {
        const uint16_t index = get16(ex.request, 2);
        FileEntry* file = fileAllowing(ex, index, kWritable, "file not writable");
        if (file == nullptr) return;
        const uint8_t flags = ex.request[4];
        const uint32_t size = get32(ex.request, 5);
        if (size > kMaxFile) {
            ex.refuse(3, "file too large");
            return;
        }
        if (size == 0) {
            file->content.clear();
            file->lastWriteFlags = flags;
            return;
        }
        auto buffer = std::make_shared<std::vector<uint8_t>>();
        ex.fw.bulkSinks[ex.requestNoBits()] = [buffer, index, size, flags](Exchange& chunk, uint32_t offset,
                                                                            uint32_t length, const uint8_t* data,
                                                                            size_t n) {
            const uint16_t key = chunk.requestNoBits();
            if (length != size || offset != buffer->size()) {
                chunk.refuse(3, "chunk out of place");
                chunk.fw.bulkSinks.erase(key);
                return;
            }
            buffer->insert(buffer->end(), data, data + n);
            if (buffer->size() < size) return;
            auto file = chunk.fw.storage.files.find(index);
            if (file != chunk.fw.storage.files.end()) {
                file->second.content = *buffer;
                file->second.lastWriteFlags = flags;
            }
            chunk.fw.bulkSinks.erase(key);
        };
    };
}

}  // namespace kelvad_sim
