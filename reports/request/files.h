#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/protocol_constants.h"
#include "protocol/report.h"
#include "reports/request/bulk_transfer.h"

namespace kvd::devices::kelvad::hid::report::request {

// The reader's numbered files: the list (0x0260), reading one (0x0240, the
// content in 0x0030 chunks) and writing one (0x0250, the content in 0x0030
// chunks under the same request id). File names come from the reader: they
// are kept and logged as text, never used as a path on the host.
//
// The table and the reads in progress change on the protocol thread and are
// read from callers' threads: both are guarded by `mutex_`, which is never
// held while the engine is called or a callback runs.
class Files : public RequestReport {
public:
    static constexpr std::string_view InterfaceName = "Files";

    static constexpr uint16_t ListId = reportid::FileList;
    static constexpr uint16_t ReadId = reportid::FileRead;
    static constexpr uint16_t WriteId = reportid::FileWrite;
    // Room reserved for a file's content before any of it arrived: the size
    // in the read reply is the reader's word and may be anything up to 4 GiB.
    static constexpr std::size_t MaxReserve = 64 * 1024;

    struct File {
        std::string name;
        uint32_t size = 0;
        bool readable = false;
        bool writable = false;
    };
    using FileTable = std::unordered_map<uint16_t, File>;

    explicit Files(ProtocolHandler& handler);

    // Completes without payload; the list is then in files() and fileIds().
    void readFilenames(std::optional<ResponseCallback>&& callback = std::nullopt);
    // Completes with the content as std::vector<uint8_t>; a file the reader
    // reports as empty fails with `Failed`.
    void readFile(uint16_t id, std::optional<ResponseCallback>&& callback = std::nullopt);
    // `flag` goes out as the write's flags, 1 when set and 2 when not; the
    // reader gives it its meaning.
    void writeFile(uint16_t id, std::vector<uint8_t>&& content, bool flag,
                   std::optional<ResponseCallback>&& callback = std::nullopt);

    File file(uint16_t id) const;
    std::vector<uint16_t> fileIds() const;
    FileTable files() const;
    bool filenamesRead() const;

    void reset() override;
    HandleResult handle(const RawReport& report) override;

private:
    // A read whose reply announced content.
    struct PendingRead {
        uint32_t replyId = 0;  // the read it answers
        uint32_t size = 0;     // as announced
        std::vector<uint8_t> content;
        bulk::Reception reception;
    };

    HandleResult handleListEntry(const RawReport& report, std::optional<uint32_t> replyId);
    HandleResult handleReadReply(const RawReport& report, std::optional<uint32_t> replyId);
    HandleResult handleChunk(const RawReport& report, std::optional<uint32_t> replyId);

    mutable std::mutex mutex_;  // guards the members below
    bool filenamesRead_ = false;
    FileTable files_;
    // By the requestNo bits of the read reply, which its chunks share.
    std::unordered_map<uint16_t, PendingRead> pendingReads_;
};

}  // namespace kvd::devices::kelvad::hid::report::request
