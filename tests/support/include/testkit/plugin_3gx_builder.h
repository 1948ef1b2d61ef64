#pragma once
// Builds 3GX plugin files from a plain description: the 148-byte header,
// then the metadata strings, the target table, the three sections and the
// executable-check routine, each placed after the last. The result is plain
// bytes with the offsets of its parts, so tests can damage it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/dump_bytes.h"

namespace testkit {

struct Plugin3gxSpec {
    std::uint32_t version = 1;
    std::string author = "tester";
    std::string title = "test plugin";
    std::string summary;
    std::string description;
    std::uint8_t memory_region_index = 0;  // 5, 2, 10, 5 MiB
    std::uint8_t compatibility = 1;        // 1 and 2 load
    bool private_memory = false;
    bool homebrew_allowed = false;
    std::uint32_t checksum = 0;
    std::array<std::uint32_t, 4> check_arguments{};
    Bytes code = Bytes(0x10, 0);
    Bytes rodata;
    Bytes data;
    std::uint32_t bss_size = 0;
    std::vector<std::uint32_t> targets;
    // Written with flag bit 0 and a closing no-operation; none leaves both out.
    std::vector<std::uint32_t> check_words = {0xE3A00000, 0xE12FFF1E};  // mov r0, #0; bx lr
};

struct BuiltPlugin3gx {
    Bytes bytes;
    std::uint32_t title_offset = 0;
    std::uint32_t targets_offset = 0;
    std::uint32_t code_offset = 0;
    std::uint32_t check_offset = 0;  // 0 without a routine
};

BuiltPlugin3gx build_3gx(const Plugin3gxSpec& spec);

}  // namespace testkit
