#pragma once
// Titles for the loader's tests: an NCCH made by the dump builder, opened
// from memory or written to a temporary folder, and a machine to put it in.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_core/machine.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/rom_image.h"
#include "platform/file.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace boot_test {

using testkit::Bytes;

inline constexpr std::uint64_t title_id = 0x0004000000F1A200;
inline constexpr std::uint64_t fixed_rtc = 3'786'825'600'000;

// Code of `size` bytes whose every byte tells where it is.
inline Bytes numbered_code(std::size_t size) {
    Bytes code(size);
    for (std::size_t i = 0; i < size; ++i) code[i] = static_cast<std::uint8_t>(i * 7 + i / 4096 + 1);
    return code;
}

// A small title: one page of each segment at the usual places, a 0x1000
// BSS, and code that fills the three pages.
inline testkit::NcchSpec small_title() {
    testkit::ExheaderSpec ex;
    ex.title = "tiny";
    ex.text_address = 0x00100000;
    ex.text_pages = 1;
    ex.text_size = 0x1000;
    ex.rodata_address = 0x00101000;
    ex.rodata_pages = 1;
    ex.rodata_size = 0x800;
    ex.data_address = 0x00102000;
    ex.data_pages = 1;
    ex.data_size = 0x900;
    ex.bss_size = 0x1000;
    ex.stack_size = 0x4000;
    ex.priority = 0x30;
    ex.descriptors = {testkit::kernel_version_descriptor(0x22B), testkit::kernel_flags_descriptor(1, false)};

    testkit::NcchSpec spec;
    spec.product_code = "CTR-P-TINY";
    spec.exheader = ex;
    spec.exefs = {{".code", numbered_code(0x3000)}};
    return spec;
}

inline orvane_fs::RomImage open_title(const testkit::NcchSpec& spec) {
    auto built = testkit::build_ncch(spec);
    auto image = orvane_fs::open_ncch(orvane_fs::MappedDump::from_bytes(std::move(built.bytes)), 0);
    EXPECT_TRUE(image.has_value()) << (image ? "" : orvane_fs::to_string(image.error()));
    return std::move(*image);
}

// Writes the title as a bare NCCH file.
inline std::filesystem::path write_title(const std::filesystem::path& path, const testkit::NcchSpec& spec) {
    auto built = testkit::build_ncch(spec);
    std::filesystem::create_directories(path.parent_path());
    auto written = platform::write_file_atomic(path, built.bytes);
    EXPECT_TRUE(written.has_value());
    return path;
}

inline orvane_core::Machine fresh_machine(orvane_core::MachineConfig config = orvane_core::default_machine_config()) {
    config.fixed_clock_ms = fixed_rtc;
    return orvane_core::new_machine(std::move(config), testkit::FakeClock{});
}

inline Bytes guest_bytes(orvane_core::Machine& machine, std::uint32_t address, std::size_t size) {
    Bytes bytes(size);
    orvane_core::memory::read_bytes(machine.memory, address, bytes);
    return bytes;
}

inline std::uint32_t guest_u32(orvane_core::Machine& machine, std::uint32_t address) {
    auto bytes = guest_bytes(machine, address, 4);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

// Whether some captured message contains every part, in order.
inline bool logged(const testkit::LogCapture& log, std::initializer_list<std::string_view> parts) {
    for (const auto& message : log.messages()) {
        std::size_t at = 0;
        bool all = true;
        for (std::string_view part : parts) {
            at = message.find(part, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
            at += part.size();
        }
        if (all) return true;
    }
    return false;
}

}  // namespace boot_test
