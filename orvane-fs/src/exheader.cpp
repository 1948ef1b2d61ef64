#include "orvane_fs/exheader.h"

#include "orvane_fs/reader.h"

namespace orvane_fs {
namespace {

constexpr std::uint64_t aci = 0x200;
constexpr std::uint64_t services_offset = 0x250;
constexpr unsigned service_slots = 34;
constexpr std::uint64_t descriptors_offset = 0x370;
constexpr unsigned descriptor_slots = 28;

void apply_descriptor(Exheader& e, std::uint32_t d) {
    if (d == 0xFFFFFFFF) return;  // empty slot
    if ((d & 0xF8000000) == 0xF0000000) {
        unsigned group = (d >> 24) & 7;
        for (unsigned b = 0; b < 24; ++b) {
            if (!((d >> b) & 1)) continue;
            unsigned call = group * 24 + b;
            e.svc_mask[call / 32] |= std::uint32_t{1} << (call % 32);
        }
    } else if ((d & 0xFE000000) == 0xFC000000) {
        e.kernel_version = static_cast<std::uint16_t>(d);
    } else if ((d & 0xFF000000) == 0xFE000000) {
        e.handle_table_size = d & 0x3FF;
    } else if ((d & 0xFF800000) == 0xFF000000) {
        switch ((d >> 8) & 0xF) {
        case 2: e.memory_type = 1; break;  // system
        case 3: e.memory_type = 2; break;  // base
        default: e.memory_type = 0; break;  // application
        }
        e.shared_device_memory = (d >> 6) & 1;
    }
    // Other kinds (interrupts, mappings, ...) are not needed here.
}

}  // namespace

FsResult<Exheader> parse_exheader(std::span<const std::uint8_t> data) {
    if (data.size() < aci) return std::unexpected(read_past_end(aci, data.size()));
    Reader r(data);
    Exheader e;
    std::uint8_t flags = r.u8(0x0D);
    e.code_compressed = flags & 1;
    e.sd_application = (flags >> 1) & 1;
    for (unsigned i = 0; i < 48; ++i) {
        std::uint64_t id = r.u64le(0x40 + 8 * i);
        if (id != 0) e.dependencies.push_back(id);
    }

    Reader a = r.part(aci);
    e.flag1_upper = a.u8(0x20C) >> 4;
    std::uint8_t flag2 = a.u8(0x20D);
    e.flag2_bit0 = flag2 & 1;
    e.flag2_bit1 = (flag2 >> 1) & 1;
    std::uint8_t flag0 = a.u8(0x20E);
    e.ideal_processor = flag0 & 3;
    e.affinity_mask = (flag0 >> 2) & 3;
    e.memory_mode = memory_mode_of(flag0 >> 4);
    for (unsigned k = 0; k < service_slots; ++k) {
        std::string name = a.text(services_offset + 8 * k, 8);
        if (!name.empty()) e.services.push_back(std::move(name));
    }
    for (unsigned k = 0; k < descriptor_slots; ++k) {
        std::uint32_t d = a.u32le(descriptors_offset + 4 * k);
        if (a.failed()) break;
        apply_descriptor(e, d);
    }
    if (a.failed()) return std::unexpected(*a.error());

    // Everything below lies before the last descriptor, so it fits.
    e.title = a.text(0x00, 8);
    e.remaster_version = a.u16le(0x0E);
    e.text_address = a.u32le(0x10);
    e.text_pages = a.u32le(0x14);
    e.text_size = a.u32le(0x18);
    e.stack_size = a.u32le(0x1C);
    e.rodata_address = a.u32le(0x20);
    e.rodata_pages = a.u32le(0x24);
    e.rodata_size = a.u32le(0x28);
    e.data_address = a.u32le(0x30);
    e.data_pages = a.u32le(0x34);
    e.data_size = a.u32le(0x38);
    e.bss_size = a.u32le(0x3C);
    e.priority = a.u8(0x20F);
    e.resource_limit_category = a.u8(0x36F);
    e.save_data_size = a.u64le(0x1C0);
    e.jump_id = a.u64le(0x1C8);
    e.aci_program_id = a.u64le(0x200);
    e.core_version = a.u32le(0x208);
    return e;
}

}  // namespace orvane_fs
