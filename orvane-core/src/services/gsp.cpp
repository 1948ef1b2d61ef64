// gsp::Gpu: the request handler and GSP shared memory (the interrupt relay,
// the framebuffer information and the GX command queue).
#include "orvane_core/services/gsp.h"

#include <algorithm>
#include <vector>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "orvane_gpu/memory_fill.h"
#include "orvane_gpu/transfer.h"
#include "platform/log.h"

namespace orvane_core::services {

namespace {

namespace mem = memory;

// A relay queue is a 12-byte header followed by this many one-byte entries: 0xC + 52 is 0x40,
// exactly the stride between thread slots in relay_queue. A larger value would run one slot's
// entries into the next slot's header.
constexpr std::uint32_t relay_capacity = 52;
// Fifteen 32-byte commands after a 0x20-byte header fill 0x200 bytes, the stride used by gx_queue.
// Indices wrap at 15, which is not a power of two, so a bit mask cannot replace the modulo.
constexpr std::uint32_t gx_ring_slots = 15;
constexpr std::uint32_t mirror_end = 0x420000;
constexpr std::uint32_t max_register_bytes = 128;
// Bounds the temporary buffer of gsp_dma_copy at 1 MiB, however large a size the guest asks for.
constexpr std::uint32_t dma_piece = 1u << 20;

// The result means nothing while shared_memory_address is 0, so the callers of this and the next
// two helpers test that first.
std::uint32_t relay_queue(const GspState& gsp) { return gsp.shared_memory_address + gsp.thread_slot * 0x40; }
// Each thread slot has 0x80 bytes here, one 0x40-byte record for each of the two screens. Slot 1,
// screen 1 lies 0x200 + 0x80 + 0x40 = 0x2C0 into the block.
std::uint32_t framebuffer_info(const GspState& gsp, std::uint32_t screen) {
    return gsp.shared_memory_address + 0x200 + gsp.thread_slot * 0x80 + screen * 0x40;
}
// A screen's record holds two entries, 28 bytes apart from offset 8.
constexpr std::uint32_t framebuffer_entries = 2;

// Slot 0 starts at 0x800 and slot 3 ends at 0x800 + 4 * 0x200 = 0x1000, the size of the block that
// register_relay makes, so slots 0 to 3 are the ones that fit.
std::uint32_t gx_queue(const GspState& gsp) { return gsp.shared_memory_address + 0x800 + gsp.thread_slot * 0x200; }

// Requests carry guest addresses, while the GPU functions called here take physical ones.
std::uint32_t physical(Machine& machine, std::uint32_t address) {
    MachineGpuMemory view(machine);
    return orvane_gpu::gpu_physical_address(view, address);
}

void raise(Machine& machine, GspInterrupt interrupt) {
    raise_gsp_interrupt(machine, static_cast<std::uint32_t>(interrupt));
}

// A fill runs only for a start other than 0 and an end above it; the end
// moves with the start.
bool fill(Machine& machine, std::uint32_t start, std::uint32_t value, std::uint32_t end, std::uint32_t control) {
    // The false result matters to run_gx_command, which raises a fill interrupt only for a fill
    // that ran. The test also keeps end - start from wrapping below.
    if (start == 0 || end <= start) return false;
    std::uint32_t kind = control & 3;
    // The two low control bits choose the bytes per fill unit: 0 gives 2, 1 gives 3, and both 2
    // and 3 give 4. Higher bits are masked off, so callers can pass a shifted word without
    // trimming it.
    std::uint32_t width = kind == 0 ? 2 : kind == 1 ? 3 : 4;
    std::uint32_t from = physical(machine, start);
    MachineGpuMemory view(machine);
    // Only the start is translated, and the end is rebuilt from the length. The range is therefore
    // taken to be contiguous in physical memory.
    orvane_gpu::memory_fill(machine.gpu, view, from, from + (end - start), value, width);
    return true;
}

// A display transfer or texture copy between the two guest addresses,
// then its interrupt.
template <class Work>
void transfer(Machine& machine, std::uint32_t input, std::uint32_t output, Work work) {
    std::uint32_t from = physical(machine, input);
    std::uint32_t to = physical(machine, output);
    MachineGpuMemory view(machine);
    work(view, from, to);
    // Raised after the work has returned, so a guest woken by the interrupt finds the output in
    // place. Display transfers and texture copies share this one interrupt.
    raise(machine, GspInterrupt::TransferDone);
}

void display_transfer(Machine& machine, std::uint32_t input, std::uint32_t output, std::uint32_t input_dimensions,
                      std::uint32_t output_dimensions, std::uint32_t flags) {
    transfer(machine, input, output, [&](MachineGpuMemory& view, std::uint32_t from, std::uint32_t to) {
        orvane_gpu::display_transfer(machine.gpu, view, from, to, input_dimensions, output_dimensions, flags);
    });
}

void texture_copy(Machine& machine, std::uint32_t input, std::uint32_t output, std::uint32_t size,
                  std::uint32_t input_line, std::uint32_t output_line) {
    transfer(machine, input, output, [&](MachineGpuMemory& view, std::uint32_t from, std::uint32_t to) {
        orvane_gpu::texture_copy(machine.gpu, view, from, to, size, input_line, output_line);
    });
}

void command_list(Machine& machine, std::uint32_t address, std::uint32_t size) {
    // The address is rounded down to 8 bytes and the size down to whole words: address 0x1007 with
    // size 0x13 runs 0x10 bytes from 0x1000. The interrupt follows once the list has been run.
    run_command_list(machine, physical(machine, address & ~7u), size & ~3u);
    raise(machine, GspInterrupt::CommandListDone);
}

// Carries out one command taken from the shared ring; p holds the seven words after the command's
// id word. Several cases share their helpers with the direct requests in handle_gsp_gpu_request,
// so a change to a helper affects both routes.
void run_gx_command(Machine& machine, std::uint32_t id, const std::array<std::uint32_t, 7>& p) {
    switch (id) {
    case 0:
        gsp_dma_copy(machine, p[0], p[1], p[2]);
        raise(machine, GspInterrupt::DmaDone);
        return;
    case 1: command_list(machine, p[0], p[1]); return;
    case 2:
        // One word carries both controls: bits 8 and 9 set the width of the first fill, bits 24
        // and 25 that of the second. With p[6] = 0x02000100 the first uses 3-byte units and the
        // second 4-byte units. Each half has its own interrupt, and a skipped half raises none.
        if (fill(machine, p[0], p[1], p[2], p[6] >> 8)) raise(machine, GspInterrupt::FillDone0);
        if (fill(machine, p[3], p[4], p[5], p[6] >> 24)) raise(machine, GspInterrupt::FillDone1);
        return;
    case 3: display_transfer(machine, p[0], p[1], p[2], p[3], p[4]); return;
    case 4: texture_copy(machine, p[0], p[1], p[2], p[3], p[4]); return;
    // Accepted with no effect, which keeps it out of the unknown-command warning below.
    case 5: return;
    default: platform::log::warn(gsp_log_target, "unknown GX command 0x{:02X}", id); return;
    }
}

// A second, different flip of a screen within one frame holds the queue
// back until the vertical blank has shown the first one.
void gx_trigger(Machine& machine) {
    GspState& gsp = machine.gsp;
    // Once the queue is held there is nothing more to decide, so further triggers neither scan the
    // records nor run the queue until take_gx_queue_deferred clears the flag.
    if (gsp.shared_memory_address != 0 && !gsp.queue_deferred) {
        for (std::uint32_t screen = 0; screen < 2; ++screen) {
            std::uint32_t info = framebuffer_info(gsp, screen);
            std::uint32_t index = mem::interp_read8(machine.memory, info);
            // Byte 1 of the record is the game's "new entry" flag. It is only read here;
            // apply_framebuffer_info clears it, so the same flip can be seen by several triggers
            // in one frame.
            if (mem::interp_read8(machine.memory, info + 1) == 0) continue;
            if (index >= framebuffer_entries) continue;
            // The entry index together with its first word, the left address, identifies a flip. A
            // change in the entry's other words alone does not count as a different one.
            std::uint32_t left = mem::interp_read32(machine.memory, info + 8 + 28 * index);
            auto& seen = gsp.pending_flips[screen];
            // The first flip seen is remembered and lets the queue run, and repeats of it do too.
            // If screen 0 first shows index 0 and a later trigger finds index 1, the pairs differ
            // and the queue is held. The screens are tracked separately, but either one can hold
            // the queue.
            if (!seen) {
                seen = std::pair{index, left};
            } else if (*seen != std::pair{index, left}) {
                gsp.queue_deferred = true;
            }
        }
    }
    if (!gsp.queue_deferred) run_gx_queue(machine);
}

// Stores the event to signal on interrupts and, on the first successful call, creates the shared
// memory block. Later calls replace the event but keep the block and its handle.
void register_relay(Machine& machine, std::uint32_t event_handle) {
    GspState& gsp = machine.gsp;
    kernel::Kernel& kernel = machine.kernel;
    gsp.interrupt_event_handle = event_handle;
    std::optional<std::uint32_t> held;
    if (auto id = kernel::resolve_handle(kernel, event_handle)) {
        // Only an event can be signalled: anything else would be driven as
        // one, so it is not held at all.
        if (kernel::object_as<kernel::Event>(kernel, *id) != nullptr) {
            // The relay takes its own reference, so the event outlives the guest closing its
            // handle. The matching release is in unregister_relay or in the next registration.
            kernel.objects.slots[*id]->refs += 1;
            held = *id;
        } else {
            platform::log::warn(gsp_log_target, "gsp: the interrupt relay handle 0x{:08X} is not an event",
                                event_handle);
        }
    }
    // The old event is released only after the new one has gained its reference. In the opposite
    // order, registering the same event again could drop its last reference and destroy it.
    if (gsp.interrupt_event) kernel::release_object(kernel, *gsp.interrupt_event);
    gsp.interrupt_event = held;

    if (!gsp.shared_memory_handle) {
        std::vector<std::uint8_t>& pages = machine.memory.physical.fcram_pages;
        // A page whose entry is 1 is in use. The first other page is taken, and its position in
        // the list gives its physical address: page 3 lies 3 * page_size above the start of FCRAM.
        auto page = std::ranges::find_if(pages, [](std::uint8_t use) { return use != 1; });
        if (page == pages.end()) {
            // The handle stays empty here, so the reply to the request carries 0 and the next
            // registration looks for a page again.
            platform::log::error(gsp_log_target, "gsp: no free FCRAM page for the shared memory block");
        } else {
            *page = 1;
            auto number = static_cast<std::uint32_t>(page - pages.begin());
            kernel::SharedMemory block;
            block.name = "GSP";
            block.size = 0x1000;
            block.physical = orvane_gpu::fcram_physical + number * mem::page_size;
            std::uint32_t id = kernel::insert_object(kernel, std::move(block));
            gsp.shared_memory_handle = kernel::new_handle(kernel, id, "GSP shared memory");
        }
    }
    if (platform::log::enabled(platform::log::Level::Debug, gsp_log_target)) {
        platform::log::debug(gsp_log_target, "gsp: registered interrupt relay queue, slot {}", gsp.thread_slot);
    }
}

// Gives back the event reference but leaves the shared block in place. Interrupts are still
// written to the relay queue while its address is set; they just signal nothing.
void unregister_relay(Machine& machine) {
    GspState& gsp = machine.gsp;
    gsp.interrupt_event_handle.reset();
    if (gsp.interrupt_event) kernel::release_object(machine.kernel, *gsp.interrupt_event);
    gsp.interrupt_event.reset();
}

bool in_register_range(std::uint32_t offset, std::uint32_t size) {
    return offset < mirror_end && size <= max_register_bytes;
}

}  // namespace

void write_hw_regs(Machine& machine, std::uint32_t offset, std::uint32_t size, std::uint32_t data, bool masked,
                   std::uint32_t mask) {
    if (!in_register_range(offset, size)) {
        platform::log::warn(gsp_log_target, "gsp WriteHWRegs out of range: offset 0x{:X} size 0x{:X}", offset, size);
        return;
    }
    // The size is in bytes and only whole words are written, so a size of 6 writes one register
    // and a size below 4 writes none.
    for (std::uint32_t n = 0; n < size / 4; ++n) {
        std::uint32_t value = mem::interp_read32(machine.memory, data);
        if (masked) {
            std::uint32_t bits = mem::interp_read32(machine.memory, mask);
            // Bits set in the mask come from the guest and the rest keep the register's present
            // value. With register 0xFF, mask 0x0F and data 0x03 the result is 0xF3.
            value = (orvane_gpu::read_gpu_register(machine.gpu, offset) & ~bits) | (value & bits);
        }
        orvane_gpu::write_gpu_register(machine.gpu, offset, value);
        offset += 4;
        data += 4;
        mask += 4;
    }
}

// Appends the interrupt number to the relay ring and then signals the event. With no block address
// it does nothing, not even signal.
void raise_gsp_interrupt(Machine& machine, std::uint32_t id) {
    GspState& gsp = machine.gsp;
    if (gsp.shared_memory_address == 0) return;
    std::uint32_t queue = relay_queue(gsp);
    std::uint32_t index = mem::interp_read8(machine.memory, queue);
    std::uint32_t count = mem::interp_read8(machine.memory, queue + 1);
    if (count >= relay_capacity) {
        // A full ring keeps its old entries: the new interrupt is dropped, byte 2 is set to mark
        // the loss, and no signal is sent.
        mem::interp_write8(machine.memory, queue + 2, 1);
        return;
    }
    // New entries go behind the ones still waiting: with index 50 and count 5 the entry is (50 +
    // 5) % 52 = 3. It is written before the count and the signal, so a reader that sees the new
    // count finds the entry filled.
    mem::interp_write8(machine.memory, queue + 0xC + (index + count) % relay_capacity, static_cast<std::uint8_t>(id));
    mem::interp_write8(machine.memory, queue + 1, static_cast<std::uint8_t>(count + 1));
    if (gsp.interrupt_event) kernel::signal_event(machine.kernel, *gsp.interrupt_event);
}

void run_gx_queue(Machine& machine) {
    GspState& gsp = machine.gsp;
    if (gsp.shared_memory_address == 0) return;
    // One ring's worth at most: a command that rewrites the header (a copy
    // or a fill over the block) would otherwise keep the queue running
    // forever. What is left stays queued for the next run.
    for (std::uint32_t taken = 0; taken < gx_ring_slots; ++taken) {
        std::uint32_t queue = gx_queue(gsp);
        // The header is read again for each command, since the command just run may have changed
        // it.
        std::uint32_t header = mem::interp_read32(machine.memory, queue);
        std::uint32_t index = header & 0xFF;
        std::uint32_t count = (header >> 8) & 0xFF;
        if (count == 0) return;
        // The index comes from guest memory and can be any byte, so the modulo keeps the slot
        // inside the ring.
        std::uint32_t slot = queue + 0x20 + 32 * (index % gx_ring_slots);
        std::uint32_t id = mem::interp_read32(machine.memory, slot) & 0xFF;
        std::array<std::uint32_t, 7> parameters{};
        for (std::uint32_t k = 0; k < 7; ++k) parameters[k] = mem::interp_read32(machine.memory, slot + 4 + 4 * k);
        // The command is taken off before it runs, so a header it writes itself is not overwritten
        // afterwards. From index 14 and count 2 (0x020E) the new header is 0x0100: index 0, one
        // left. Bits 16 to 31 are cleared.
        mem::interp_write32(machine.memory, queue, ((count - 1) << 8) | ((index + 1) % gx_ring_slots));
        if (platform::log::enabled(platform::log::Level::Trace, gsp_log_target)) {
            platform::log::trace(gsp_log_target, "gx command 0x{:02X}: [{:08X}]", id, fmt::join(parameters, ", "));
        }
        run_gx_command(machine, id, parameters);
    }
}

// Passes each newly flagged framebuffer record to the GPU and clears its flag, so a record is
// applied once for each time the game sets it.
void apply_framebuffer_info(Machine& machine) {
    GspState& gsp = machine.gsp;
    if (gsp.shared_memory_address == 0) return;
    for (std::uint32_t screen = 0; screen < 2; ++screen) {
        std::uint32_t info = framebuffer_info(gsp, screen);
        std::uint32_t index = mem::interp_read8(machine.memory, info);
        if (mem::interp_read8(machine.memory, info + 1) == 0) continue;
        // An index past the record's entries names words of other records:
        // nothing is applied and the header stays as the game left it.
        if (index >= framebuffer_entries) continue;
        std::uint32_t entry = info + 8 + 28 * index;
        std::uint32_t left = physical(machine, mem::interp_read32(machine.memory, entry));
        std::uint32_t right = physical(machine, mem::interp_read32(machine.memory, entry + 4));
        std::uint32_t stride = mem::interp_read32(machine.memory, entry + 8);
        std::uint32_t format = mem::interp_read32(machine.memory, entry + 12);
        orvane_gpu::set_buffer_swap(machine.gpu, screen, index, left, right, stride, format);
        // Writing the bare index as a full word keeps byte 0 and zeroes the flag in byte 1: a
        // header of 0x0101 becomes 0x0001.
        mem::interp_write32(machine.memory, info, index);
    }
}

// Reports whether the queue was held and starts afresh: the remembered flips are forgotten, so the
// next flip of each screen counts as a first one. Running the held commands is left to the caller.
bool take_gx_queue_deferred(Machine& machine) {
    GspState& gsp = machine.gsp;
    gsp.pending_flips = {};
    return std::exchange(gsp.queue_deferred, false);
}

// Four words for each screen, starting at 0 and 4. The ninth word is left at 0, and the request
// handler sends only the first eight.
std::array<std::uint32_t, 9> display_capture_info(Machine& machine) {
    MachineGpuMemory view(machine);
    std::array<std::uint32_t, 9> info{};
    for (std::uint32_t screen = 0; screen < 2; ++screen) {
        const orvane_gpu::FramebufferConfig& config = machine.gpu.framebuffers[screen];
        // Bit 0 of the active word picks which of the two address pairs is reported. The addresses
        // are turned back from physical to the guest's view, the reverse of what happens when they
        // are set.
        bool second = (config.active & 1) != 0;
        info[4 * screen] = orvane_gpu::gpu_virtual_address(view, second ? config.left1 : config.left0);
        info[4 * screen + 1] = orvane_gpu::gpu_virtual_address(view, second ? config.right1 : config.right0);
        info[4 * screen + 2] = config.format;
        info[4 * screen + 3] = config.stride;
    }
    return info;
}

void gsp_dma_copy(Machine& machine, std::uint32_t source, std::uint32_t destination, std::uint32_t size) {
    // Both ranges go through gpu_write_back before any byte is read, because the copy below works
    // on guest memory directly.
    gpu_write_back(machine, source, size);
    gpu_write_back(machine, destination, size);
    if (size == 0) return;
    // Pieces of at most 1 MiB, from the end when the destination lies above
    // an overlapping source, give the bytes of one whole read then one whole
    // write.
    std::uint64_t distance = std::uint64_t{static_cast<std::uint32_t>(destination - source)};
    // The subtraction wraps, so a destination below the source gives a huge distance and copies
    // forwards. Copying 0x180000 bytes to source + 0x1000 goes backwards: first 0x100000 bytes at
    // offset 0x80000, then 0x80000 bytes at offset 0. Forwards, the first piece would overwrite
    // source bytes not yet read.
    bool backwards = distance != 0 && distance < size;
    std::vector<std::uint8_t> buffer(std::min(size, dma_piece));
    for (std::uint64_t done = 0; done < size;) {
        auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(dma_piece, size - done));
        auto at = static_cast<std::uint32_t>(backwards ? size - done - length : done);
        auto piece = std::span(buffer.data(), length);
        mem::read_bytes(machine.memory, source + at, piece);
        mem::write_bytes(machine.memory, destination + at, piece);
        done += length;
    }
}

void install_gsp_calls(GpuCalls& calls) {
    calls.apply_framebuffer_info = apply_framebuffer_info;
    calls.take_gx_queue_deferred = take_gx_queue_deferred;
    calls.run_gx_queue = run_gx_queue;
    calls.raise_gsp_interrupt = raise_gsp_interrupt;
}

// Cases that break share the plain success reply at the end; those that return true have written
// their own. False means the command is not handled and no reply was written.
bool handle_gsp_gpu_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    mem::Memory& memory = machine.memory;
    std::uint32_t id = command_of(header);
    std::array<std::uint32_t, 9> w{};
    // All eight words are copied out before the switch, since the replies are written into the
    // same buffer. w[n] matches command word n, and w[0] stays 0.
    for (std::uint32_t n = 1; n < w.size(); ++n) w[n] = read_command_word(buffer, memory, n);

    switch (id) {
    case 0x01: write_hw_regs(machine, w[1], w[2], w[4], false, 0); break;
    case 0x02: write_hw_regs(machine, w[1], w[2], w[4], true, w[6]); break;
    case 0x03:
    case 0x04: {
        if (!in_register_range(w[1], w[2])) {
            platform::log::warn(gsp_log_target, "gsp command 0x{:02X} out of range: offset 0x{:X} size 0x{:X}", id,
                                w[1], w[2]);
            break;
        }
        for (std::uint32_t n = 0; n < w[2] / 4; ++n) {
            if (id == 0x03) {
                // Every word goes to the same register, w[1], in turn, while the read below steps
                // through consecutive registers.
                orvane_gpu::write_gpu_register(machine.gpu, w[1], mem::interp_read32(memory, w[4] + 4 * n));
            } else {
                mem::interp_write32(memory, w[4] + 4 * n, orvane_gpu::read_gpu_register(machine.gpu, w[1] + 4 * n));
            }
        }
        break;
    }
    case 0x05:
        if (platform::log::enabled(platform::log::Level::Debug, gsp_log_target)) {
            platform::log::debug(gsp_log_target,
                                 "gsp: SetBufferSwap screen {} active {} left 0x{:08X} right 0x{:08X} stride {} "
                                 "format 0x{:X}",
                                 w[1], w[2], w[3], w[4], w[5], w[6]);
        }
        // Sets the framebuffer at once from the request's own words, without using the shared
        // memory records.
        orvane_gpu::set_buffer_swap(machine.gpu, w[1], w[2], physical(machine, w[3]), physical(machine, w[4]), w[5],
                                    w[6]);
        break;
    case 0x06: command_list(machine, w[1], w[2]); break;
    case 0x07:
        gsp_dma_copy(machine, w[1], w[2], w[3]);
        raise(machine, GspInterrupt::DmaDone);
        break;
    // Accepted without any effect and answered with success.
    case 0x08: case 0x09: case 0x0A: case 0x10: case 0x11: case 0x19: case 0x1A: case 0x1B: case 0x1C:
    case 0x1E: case 0x1F: break;
    case 0x0B: machine.gsp_force_black = (w[1] & 0xFF) != 0; break;
    case 0x0C: gx_trigger(machine); break;
    case 0x0D: display_transfer(machine, w[1], w[2], w[3], w[4], w[5]); break;
    case 0x0E: texture_copy(machine, w[1], w[2], w[3], w[4], w[5]); break;
    case 0x0F:
        fill(machine, w[1], w[2], w[3], w[7] >> 8);
        fill(machine, w[4], w[5], w[6], w[8] >> 8);
        break;
    case 0x12:
        write_command_word(buffer, memory, 0, 0x00120080);
        write_command_word(buffer, memory, 1, 0);
        write_command_word(buffer, memory, 2, 0);
        return true;
    case 0x13:
        register_relay(machine, w[3]);
        write_command_word(buffer, memory, 0, 0x00130082);
        write_command_word(buffer, memory, 1, 0x2A07);
        write_command_word(buffer, memory, 2, machine.gsp.thread_slot);
        write_command_word(buffer, memory, 3, 0);
        // Without a block the reply keeps its shape and carries handle 0.
        write_command_word(buffer, memory, 4, machine.gsp.shared_memory_handle.value_or(0));
        return true;
    case 0x14: unregister_relay(machine); break;
    case 0x15: case 0x16: machine.gsp.has_right = true; break;
    case 0x17: machine.gsp.has_right = false; break;
    case 0x18: {
        std::array<std::uint32_t, 9> info = display_capture_info(machine);
        reply_ok(buffer, memory, id, std::span(info.data(), 8));
        return true;
    }
    default: return false;
    }
    reply_result(buffer, memory, id, result_success);
    return true;
}

}  // namespace orvane_core::services
