/*
 * Builds delta files byte by byte. Each folder, link, file or patch call appends one entry to an
 * index buffer and counts it, and file and patch calls also append payload bytes to a data buffer.
 * write() then emits a header, the entry count, the index and the data, in that order, with all
 * integers little-endian. rawFrame builds zstd frames by hand, so tests can pass file() frames
 * with chosen window and size fields.
 */
#pragma once

// Delta files written by hand in the documented layout, for entries the maker never writes (hostile paths,
// links out of a bundle, bombs, frames of any shape).

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace halvex::test {

class CraftedDelta {
  public:
    CraftedDelta& folder(const std::string& path, std::uint16_t mode = 0755) {
        // Entry type 1 marks a folder; fileHead uses 2 for files, and link uses 3 with its target
        // following as length-prefixed text.
        entry(1, path);
        u16(mode);
        return *this;
    }
    CraftedDelta& link(const std::string& path, const std::string& target) {
        entry(3, path);
        text(target);
        return *this;
    }
    // A file carried as one zstd frame (compressed from `bytes` unless given).
    CraftedDelta& file(const std::string& path, const std::string& bytes,
                       std::optional<std::string> frame = {}, std::uint16_t mode = 0644) {
        if (!frame) {
            // Sized to the compression bound, then cut to the length ZSTD_compress returns, at
            // level 3.
            frame = std::string(ZSTD_compressBound(bytes.size()), '\0');
            frame->resize(ZSTD_compress(frame->data(), frame->size(), bytes.data(), bytes.size(), 3));
        }
        fileHead(path, bytes, 3, mode);
        // The index records the frame's length, and the frame itself goes to data_ after every
        // earlier entry's payload.
        u64(frame->size());
        data_ += *frame;
        return *this;
    }
    CraftedDelta& patch(const std::string& path, const std::string& bytes, const std::string& basePath,
                        std::uint64_t baseSize) {
        // Source byte 2. The index then carries the base path, its size, 32 zero bytes and a data
        // length of 1, with the single byte "x" in data_.
        fileHead(path, bytes, 2);
        text(basePath);
        u64(baseSize);
        index_ += std::string(32, '\0');
        u64(1);
        data_ += "x";
        return *this;
    }

    void write(const std::filesystem::path& path) const {
        std::string header = "HVXDELTA";
        const auto little = [&](std::uint64_t value, int bytes) {
            for (int index = 0; index < bytes; ++index)
                header.push_back(static_cast<char>(value >> (8 * index)));
        };
        little(1, 4);
        little(0, 4);
        // The index length counts the four-byte entry count written ahead of index_. One folder
        // "a" makes index_ 6 bytes (type, length 2, "a", mode 2), so this field reads 10.
        little(4 + index_.size(), 8);
        little(data_.size(), 8);
        std::string count;
        for (int index = 0; index < 4; ++index) count.push_back(static_cast<char>(entries_ >> (8 * index)));
        std::ofstream(path, std::ios::binary) << header << count << index_ << data_;
    }

  private:
    void entry(std::uint8_t type, const std::string& path) {
        ++entries_;
        index_.push_back(static_cast<char>(type));
        text(path);
    }
    void fileHead(const std::string& path, const std::string& bytes, std::uint8_t source,
                  std::uint16_t mode = 0644) {
        entry(2, path);
        u16(mode);
        u64(bytes.size());
        // Each file entry carries the SHA-256 of the unpacked bytes, not of the frame, after mode
        // and size and before the source byte.
        Sha256Bytes digest(bytes);
        index_ += digest.bytes;
        index_.push_back(static_cast<char>(source));
    }
    struct Sha256Bytes {
        explicit Sha256Bytes(const std::string& data) {
            platform::Sha256 hash;
            hash.update(data);
            const auto digest = hash.finish();
            bytes.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
        std::string bytes;
    };
    void u16(std::uint16_t value) { little(value, 2); }
    void u64(std::uint64_t value) { little(value, 8); }
    void text(const std::string& value) {
        // Strings go as a 16-bit little-endian length, then the raw bytes, with no terminator.
        u16(static_cast<std::uint16_t>(value.size()));
        index_ += value;
    }
    void little(std::uint64_t value, int bytes) {
        for (int index = 0; index < bytes; ++index) index_.push_back(static_cast<char>(value >> (8 * index)));
    }

    std::uint32_t entries_ = 0;
    std::string index_;
    std::string data_;
};

// A zstd frame of raw blocks with the given window and, unless absent, content size.
inline std::string rawFrame(std::string_view bytes, int windowLog, bool declaresSize = true) {
    // After the four magic bytes, descriptor 0xC0 asks for an 8-byte content size and 0x00 for
    // none. Neither sets single-segment, so a window byte follows, holding windowLog minus 10 in
    // its top five bits: windowLog 20 gives 10 << 3 = 0x50.
    std::string frame = {'\x28',
                         '\xB5',
                         '\x2F',
                         '\xFD',
                         declaresSize ? '\xC0' : '\x00',
                         static_cast<char>((windowLog - 10) << 3)};
    for (int index = 0; declaresSize && index < 8; ++index)
        frame.push_back(static_cast<char>(static_cast<std::uint64_t>(bytes.size()) >> (8 * index)));
    // A do-while, so empty input still yields one last raw block of size 0.
    do {
        const auto block = bytes.substr(0, 128 << 10);
        bytes.remove_prefix(block.size());
        // Block header: size shifted left 3, type bits 0 (raw), low bit set on the last block.
        // Five remaining bytes give 5 << 3 | 1 = 41. Blocks hold at most 128 KiB.
        const std::uint32_t head =
            (static_cast<std::uint32_t>(block.size()) << 3) | (bytes.empty() ? 1U : 0U);
        frame +=
            std::string{static_cast<char>(head), static_cast<char>(head >> 8), static_cast<char>(head >> 16)};
        frame += block;
    } while (!bytes.empty());
    return frame;
}

}  // namespace halvex::test
