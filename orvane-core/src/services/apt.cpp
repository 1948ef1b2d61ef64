// APT: start-up objects, the parameter slot, library applets answered at
// once, the stored argument and a few console questions.
#include "orvane_core/services/apt.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/cfg.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/services/shared_font.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"
#include "service_objects.h"

namespace orvane_core::services {

namespace {

// Answers the APT commands by a switch on the command number; each handler takes its arguments
// from the command buffer and writes the reply over the same words, so arguments must be read
// first. What outlives a command sits in `machine.apt`. Its centre is one parameter slot:
// start-up, library applet answers and capture replies fill it through `signal_event_handle`,
// command 0xD empties it by receiving, 0xF by cancelling. Commands 0x16 and 0x18 name the prepared
// applet, which 0xC then answers for and 0x1E clears. The lock, the capture memory and the shared
// font are made on first need and kept.
constexpr char lock_name[] = "APT:lock";
constexpr char notification_name[] = "APT:notification";
constexpr char parameter_name[] = "APT:parameter";
constexpr char capture_name[] = "APT:capture";
constexpr char parameter_object_name[] = "APT:parameter object";
constexpr char shared_font_name[] = "SharedFont";

constexpr std::uint32_t applet_mii_selector = 0x202;
constexpr std::uint32_t applet_mii_selector_library = 0x402;
constexpr std::uint32_t mii_result_size = 132;
// The Mii takes 0x60 bytes from here, so it fills bytes 12 to 107 of the result; the 24 bytes
// behind it stay zero.
constexpr std::uint32_t mii_offset = 12;
constexpr std::size_t launch_parameter_size = 16;

// A translate pair at words `at` (descriptor) and `at + 1` (address), read as
// at most `size` bytes.
std::vector<std::uint8_t> read_pair_buffer(memory::Memory& memory, CommandBuffer buffer, std::uint32_t at,
                                           std::uint32_t size) {
    // The result can be shorter than `size` when the descriptor names a smaller buffer, so callers
    // go by the vector's length and not by the size word they passed in.
    std::uint32_t descriptor = read_command_word(buffer, memory, at);
    std::uint32_t address = read_command_word(buffer, memory, at + 1);
    return read_guest_buffer(memory, address, std::min(size, descriptor_size(descriptor)));
}

// The command buffer lies `command_buffer_offset` bytes into the thread's local storage, and
// `static_buffer` wants the start of that storage, hence the subtraction. It is the calling
// thread's static buffer 0.
StaticBuffer requester_static_buffer(memory::Memory& memory, CommandBuffer buffer) {
    return static_buffer(buffer.address - command_buffer_offset, memory, 0);
}

// Copies up to the static buffer's size; the count copied.
std::uint32_t copy_to_static_buffer(memory::Memory& memory, StaticBuffer target,
                                    std::span<const std::uint8_t> bytes) {
    // A 100-byte source and a 64-byte target give 64: the tail is dropped without an error, and
    // the count is what the reply reports. Nothing is written for a zero count or a zero address.
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), target.size));
    if (n != 0 && target.address != 0) memory::write_bytes(memory, target.address, bytes.first(n));
    return n;
}

// Writes a whole reply from word 0 up: the header first, the result second. It serves replies that
// mix plain and translate words, so the caller spells the header out and must keep its low bits in
// step with the list. In 0x00020043 the 0x43 stands for one plain word, the result, and three
// translate words, the descriptor and two handles.
void write_words(CommandBuffer buffer, memory::Memory& memory, std::initializer_list<std::uint32_t> words) {
    std::uint32_t i = 0;
    for (std::uint32_t word : words) write_command_word(buffer, memory, i++, word);
}

// The mutex and its handle are made on the first request and kept, so asking again gives the same
// handle number instead of filling the handle table.
std::uint32_t lock_handle(Machine& machine) {
    if (machine.apt.lock) return *machine.apt.lock;
    std::uint32_t id = kernel::insert_object(machine.kernel, kernel::Mutex{lock_name, std::nullopt, 0});
    std::uint32_t handle = kernel::new_handle(machine.kernel, id, lock_name);
    machine.apt.lock = handle;
    return handle;
}

// Command 0x2: fresh events every time, then the wake-up parameter.
void initialize(Machine& machine, CommandBuffer buffer) {
    // Has to be read before the reply, which puts the result code into this same word.
    std::uint32_t applet = read_command_word(buffer, machine.memory, 1);
    kernel::NamedEvent notification = kernel::create_named_event(machine.kernel, 0, notification_name);
    kernel::NamedEvent parameter = kernel::create_named_event(machine.kernel, 0, parameter_name);
    // Both handles are stored before the signal below, because `signal_event_handle` finds its
    // event through `parameter_event`. With the order turned round, a second start-up would signal
    // the event of the first.
    machine.apt.notification_event = notification.handle;
    machine.apt.parameter_event = parameter.handle;
    machine.apt.initialized = true;
    // The slot is filled before the handles reach the game, so its first wait on the parameter
    // event has something to receive.
    signal_event_handle(machine, AptParameter{0, applet, apt_wake_up, {}, std::nullopt});
    write_words(buffer, machine.memory, {0x00020043, 0, copy_two_handles, notification.handle, parameter.handle});
}

// The capture memory for `size` bytes: the kept one when it is large
// enough, else a new block from the lowest free pages of the base region.
// The page count is worked out in 64 bits, so a size near 4 GiB finds no
// run instead of wrapping to a small one.
std::optional<std::uint32_t> capture_memory(Machine& machine, std::uint32_t size) {
    AptState& apt = machine.apt;
    // A smaller request reuses the larger block, so the game may be handed more memory than it
    // asked for. The object id stays the same across such requests.
    if (apt.capture && apt.capture->size >= size) return apt.capture->object;
    // Rounds up to whole pages with one page as the least: size 0 gives one page, and one byte
    // more than a page gives two.
    std::uint64_t pages = std::max<std::uint64_t>(1, (std::uint64_t{size} + memory::page_size - 1) / memory::page_size);
    std::uint64_t bytes = pages * memory::page_size;
    // The allocator takes a 32-bit size. A request of 0xFFFFFFFF bytes rounds up to exactly 4 GiB,
    // which would become 0 in the cast below.
    if (bytes > 0xFFFFFFFFull) return std::nullopt;
    auto allocation =
        memory::fcram_alloc_bottom(machine.memory.physical, memory::region_base, static_cast<std::uint32_t>(bytes));
    if (!allocation) return std::nullopt;
    // The new object is in hand before the old one is let go, so a failed allocation above leaves
    // the kept block as it was.
    std::uint32_t id = insert_held_object(
        machine.kernel, kernel::SharedMemory{capture_name, std::nullopt, 0, allocation->size, allocation->address});
    // A parameter still in the slot may name the block released here; `receive_parameter` checks
    // for that when the parameter is picked up.
    if (apt.capture) kernel::release_object(machine.kernel, apt.capture->object);
    // Keeps the rounded size and not the requested one, so a later request that fits the same
    // pages needs no new block.
    apt.capture = AptCapture{id, allocation->size};
    return id;
}

// Command 0xC: only a request to the prepared library applet is answered.
void send_parameter(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    std::uint32_t destination = read_command_word(buffer, memory, 2);
    std::uint32_t command = read_command_word(buffer, memory, 3);
    std::uint32_t size = read_command_word(buffer, memory, 4);
    std::vector<std::uint8_t> bytes = read_pair_buffer(memory, buffer, 7, size);
    // A command other than 2, or another destination, still gets a success reply but leaves the
    // parameter slot alone.
    if (machine.apt.prepared_applet && command == 2 && destination == *machine.apt.prepared_applet) {
        // The size is the first word of the payload. With fewer than four bytes it stays 0, and
        // `capture_memory` then gives one page.
        std::uint32_t capture_size = 0;
        if (bytes.size() >= 4) std::memcpy(&capture_size, bytes.data(), 4);
        std::optional<std::uint32_t> object = capture_memory(machine, capture_size);
        // The answer is sent even when no memory was found; the object is then empty and the game
        // receives handle 0.
        signal_event_handle(machine, AptParameter{destination, applet_application, apt_response, {}, object});
    }
    reply_result(buffer, memory, 0xC, result_success);
}

// Commands 0xD (receive) and 0xE (glance).
void receive_parameter(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    // An empty slot is an ordinary outcome for a game that polls, answered with a result code of
    // its own.
    if (!machine.apt.parameter) {
        reply_result(buffer, memory, command, ResultCode{apt_no_parameter});
        return;
    }
    // Taken as a copy because receiving clears the slot on the next line while the reply below
    // still needs the contents. A glance leaves the slot filled, so a glance followed by a receive
    // gives the same parameter twice.
    AptParameter parameter = *machine.apt.parameter;
    if (command == 0xD) machine.apt.parameter.reset();
    std::uint32_t handle = 0;
    // The object is held without a reference: once gone, or its slot taken
    // by another kind, the parameter comes without one.
    if (parameter.object && kernel::object_as<kernel::SharedMemory>(machine.kernel, *parameter.object) != nullptr) {
        // Each glance or receive makes another handle to the same block, and the descriptor in the
        // reply moves it to the game, which then has to close it.
        handle = kernel::new_handle(machine.kernel, *parameter.object, parameter_object_name);
    } else if (parameter.object && platform::log::first_time("apt parameter object gone", 0)) {
        platform::log::warn(apt_log_target, "apt: the parameter's memory block is gone, it is received without it");
    }
    StaticBuffer target = requester_static_buffer(memory, buffer);
    // A payload longer than the game's static buffer is cut, and `n` carries the shortened length
    // both as a plain word and in the static buffer descriptor.
    std::uint32_t n = copy_to_static_buffer(memory, target, parameter.buffer);
    // The 0x104 announces four plain words, from the result to `n`, and four translate words: the
    // handle pair and the static buffer pair. The descriptor holds the size from bit 14 up and the
    // type 2 in its low bits, so 16 bytes make 0x40002.
    write_words(buffer, memory,
                {(command << 16) | 0x104, 0, parameter.sender, parameter.command, n, move_one_handle, handle,
                 (n << 14) | 2, target.address});
}

// Command 0x1E: the keyboard goes to its own operations; every other applet
// closes at once with its answer.
void start_library_applet(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    std::uint32_t applet = read_command_word(buffer, memory, 1);
    std::uint32_t size = read_command_word(buffer, memory, 2);
    std::uint32_t handle = read_command_word(buffer, memory, 4);
    std::vector<std::uint8_t> bytes = read_pair_buffer(memory, buffer, 5, size);
    // Starting an applet uses up the preparation on both paths. After this, command 0xC gets no
    // capture answer until 0x16 or 0x18 names an applet again.
    machine.apt.prepared_applet.reset();
    if (applet == applet_software_keyboard) {
        // The keyboard is given the object id and not the game's handle; a handle that does not
        // resolve is passed on as no object.
        std::optional<std::uint32_t> object = kernel::resolve_handle(machine.kernel, handle);
        // The start function may be unset; the command then still reports success and no answer is
        // queued here.
        if (machine.keyboard.start) machine.keyboard.start(machine, bytes, object);
    } else {
        std::vector<std::uint8_t> answer;
        if (applet == applet_mii_selector || applet == applet_mii_selector_library) {
            platform::log::info(apt_log_target, "apt: the Mii selector picks the console's Mii");
            answer = mii_selector_result(machine.config);
        } else {
            platform::log::info(apt_log_target, "apt: library applet 0x{:03X} started with {} bytes, closing it right away",
                                applet, bytes.size());
            // The answer is as long as the argument block and all zero, so a game that reads back
            // its own structure finds the length it expects.
            answer.assign(bytes.size(), 0);
        }
        // The answer carries the applet as its sender and waits in the slot before the command
        // returns, so to the game the applet has started and ended by its next receive.
        signal_event_handle(machine,
                            AptParameter{applet, applet_application, apt_wake_up_by_exit, std::move(answer), std::nullopt});
    }
    reply_result(buffer, memory, 0x1E, result_success);
}

// The player's dump of the console's font, when one is found and holds a
// CFNT or CFNU font; its first word becomes 2. A file larger than the base
// region could never be mapped, so it is not read at all.
std::optional<std::vector<std::uint8_t>> shared_font_dump(const MachineConfig& config,
                                                          const memory::PhysicalMemory& physical) {
    std::optional<std::filesystem::path> path = shared_font::find_shared_font_file(config);
    if (!path) {
        platform::log::info(apt_log_target, "no shared font file found; using the generated stand-in");
        return std::nullopt;
    }
    // Multiplied in 64 bits so that it compares directly with the file size, whatever the page
    // count.
    const std::uint64_t region = std::uint64_t{physical.regions[memory::region_base].page_count} * memory::page_size;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(*path, error);
    std::optional<std::vector<std::uint8_t>> bytes;
    // The error is tested first because `file_size` returns the largest possible value on failure.
    // A file that is too large or can't be read leaves `bytes` empty and ends in the same warning
    // as a wrong format.
    if (!error && size <= region) {
        if (auto read = platform::read_file(*path)) bytes = std::move(*read);
    }
    auto holds_font = [](const std::vector<std::uint8_t>& b) {
        // The length test comes first so that the four bytes at 0x80 exist before they are
        // compared. It also covers the four bytes overwritten at the front further down.
        return b.size() > 0x84 && (std::memcmp(b.data() + 0x80, "CFNT", 4) == 0 || std::memcmp(b.data() + 0x80, "CFNU", 4) == 0);
    };
    if (!bytes || !holds_font(*bytes)) {
        platform::log::warn(apt_log_target, "the shared font dump does not contain a CFNT structure, ignoring it");
        return std::nullopt;
    }
    // Only the copy in memory changes, the file on disk stays as it is. The bytes are the number 2
    // in little-endian order.
    const std::uint8_t version[4] = {2, 0, 0, 0};
    std::memcpy(bytes->data(), version, 4);
    return bytes;
}

// Command 0x44: the shared font, mapped once into the game's linear memory.
void get_shared_font(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    AptState& apt = machine.apt;
    if (!apt.shared_font) {
        std::optional<std::vector<std::uint8_t>> dump = shared_font_dump(machine.config, memory.physical);
        // The address is not known before the allocation, so the generated font is built once for
        // address 0 just to learn its length. This counts on the length being the same for the
        // real address further down.
        const std::size_t length = dump ? dump->size() : shared_font::shared_font_image(0).size();
        // Rounds up to a page by adding one less than a page and masking the low bits off, which
        // needs a power of two as page size. With 4 KiB pages 0x1001 becomes 0x2000.
        const std::uint64_t rounded = (std::uint64_t{length} + memory::page_size - 1) & ~std::uint64_t{memory::page_size - 1};
        std::optional<memory::FcramAllocation> allocation;
        if (rounded <= 0xFFFFFFFFull) {
            allocation = memory::fcram_alloc_bottom(memory.physical, memory::region_base,
                                                    static_cast<std::uint32_t>(rounded));
        }
        if (!allocation) {
            // Nothing has been kept at this point, so a later request goes through the whole
            // attempt again.
            reply_result(buffer, memory, 0x44, ResultCode{0xFFFFFFFF});
            return;
        }
        // Physical memory appears in the game's linear region at the same offset: a block 0x5000
        // bytes above `fcram_base` is seen at `linear_base` + 0x5000.
        const std::uint32_t address = allocation->address - memory::fcram_base + machine.kernel.linear_base;
        // The generated font is built a second time, now for the address where the game will see
        // it. A dump is used as read.
        std::vector<std::uint8_t> bytes = dump ? std::move(*dump) : shared_font::shared_font_image(address);
        std::uint32_t id = kernel::insert_object(
            machine.kernel, kernel::SharedMemory{shared_font_name, address, address, allocation->size, allocation->address});
        std::uint32_t handle = kernel::new_handle(machine.kernel, id, shared_font_name);
        // The game gets read permission only, so it can't change the font that later requests
        // point it to.
        memory::map_range(memory, address, allocation->address, allocation->size, memory::permission_read,
                          memory::MemoryState::Shared);
        // Written by physical address, so the read-only mapping made just above plays no part in
        // this write.
        memory::write_physical(memory, allocation->address, bytes);
        platform::log::info(apt_log_target, "mapped the shared font at 0x{:08X} ({} KiB)", address, bytes.size() / 1024);
        // Set last, once the block is mapped and filled; from then on requests skip the work and
        // repeat this address and handle.
        apt.shared_font = AptSharedFont{address, handle};
    }
    write_words(buffer, memory, {0x00440082, 0, apt.shared_font->address, 0, apt.shared_font->handle});
}

// An unset callback counts as a closed keyboard; it is tested first because calling an empty
// function would throw.
bool keyboard_open(const Machine& machine) {
    return machine.keyboard.request_open && machine.keyboard.request_open(machine);
}

void reply_values(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command,
                  std::initializer_list<std::uint32_t> values) {
    reply_ok(buffer, memory, command, std::span<const std::uint32_t>(values.begin(), values.size()));
}

}  // namespace

// Stands in for the keyboard with calls that do nothing: starting it queues no parameter, and no
// request is ever open. The `warned` flag lives inside the lambda, so the warning comes once for
// each copy of the returned object and not once for the process.
SoftwareKeyboardCalls missing_software_keyboard() {
    SoftwareKeyboardCalls calls;
    calls.start = [warned = false](Machine&, std::span<const std::uint8_t>, std::optional<std::uint32_t>) mutable {
        if (warned) return;
        warned = true;
        platform::log::warn(apt_log_target, "the software keyboard is not in this build yet");
    };
    calls.request_open = [](const Machine&) { return false; };
    return calls;
}

// Stores the parameter, then signals the parameter event. The slot holds one entry, so one not yet
// received is replaced. Storing comes first so that a thread woken by the event finds the
// parameter there. Before start-up, or when the handle no longer resolves, the parameter is kept
// without a signal and can still be picked up by polling.
void signal_event_handle(Machine& machine, AptParameter parameter) {
    machine.apt.parameter = std::move(parameter);
    if (!machine.apt.parameter_event) return;
    if (auto id = kernel::resolve_handle(machine.kernel, *machine.apt.parameter_event)) {
        kernel::signal_event(machine.kernel, *id);
    }
}

// Builds the answer in a zeroed buffer, so what isn't set below is zero. The helpers write at
// offsets without a bounds check of their own; new fields have to stay within the 132 bytes.
std::vector<std::uint8_t> mii_selector_result(const MachineConfig& config) {
    std::vector<std::uint8_t> result(mii_result_size, 0);
    auto put = [&result](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), result.begin() + static_cast<std::ptrdiff_t>(at));
    };
    auto put_u32 = [&result](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) result[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    auto put_name = [&result](std::size_t at) {
        std::vector<std::uint8_t> name = platform::utf16le_encode("Orvane");
        // At most 20 bytes, ten UTF-16 units, are copied. The name here takes 12, and the zeros
        // already in the buffer end it.
        std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 20), result.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put_u32(8, 0xFFFFFFFF);
    const std::size_t mii = mii_offset;
    put(mii + 0x00, {0x03, 0x00, 0x00, 0x30});
    std::uint64_t unique = console_unique_value(config);
    for (std::size_t i = 0; i < 8; ++i) result[mii + 0x04 + i] = static_cast<std::uint8_t>(unique >> (8 * i));
    put_u32(mii + 0x0C, 0xC0831591);
    put(mii + 0x10, {0x40, 0xF4, 0x07, 0x00, 0x00, 0x01});
    put_name(mii + 0x1A);
    put(mii + 0x2E, {0x40, 0x40});
    put(mii + 0x30, {0x00, 0x00, 0x21, 0x01, 0x02, 0x68, 0x44, 0x18, 0x26, 0x34, 0x46, 0x14,
                     0x81, 0x12, 0x17, 0x68, 0x0D, 0x00, 0x00, 0x29, 0x00, 0x52, 0x48, 0x50});
    put_name(mii + 0x48);
    // The checksum covers the Mii's first 0x5E bytes, result bytes 12 to 105, so each field has to
    // be in place before this line. A field changed later would no longer match it.
    std::uint16_t crc = platform::crc16_xmodem(std::span<const std::uint8_t>(result.data() + mii, 0x5E));
    // High byte first, unlike the little-endian fields above: a checksum of 0x1234 is stored as
    // 0x12, 0x34.
    result[mii + 0x5E] = static_cast<std::uint8_t>(crc >> 8);
    result[mii + 0x5F] = static_cast<std::uint8_t>(crc);
    return result;
}

// True means that a reply is in the buffer; false leaves the buffer untouched for the caller to
// deal with.
bool handle_apt_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    // Compares whole headers, whose upper half is the command, so this lets commands 0x1 to 0x103
    // through. Numbers in that range without a case below end in the default.
    if (header < 0x00010000 || header > 0x0103FFFF) return false;
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    const std::uint64_t program_id = machine.kernel.program_id;
    const auto program_low = static_cast<std::uint32_t>(program_id);
    const auto program_high = static_cast<std::uint32_t>(program_id >> 32);
    const std::uint32_t new_3ds = machine.config.new_3ds ? 1 : 0;
    switch (command) {
        case 0x1: {  // GetLockHandle
            std::uint32_t attributes = read_command_word(buffer, memory, 1);
            write_words(buffer, memory, {0x000100C2, 0, attributes, 0, 0, lock_handle(machine)});
            return true;
        }
        case 0x2:
            initialize(machine, buffer);
            return true;
        // These are acknowledged without reading an argument or changing state.
        case 0x3: case 0x4: case 0x15: case 0x17: case 0x19: case 0x1B:
        case 0x1F: case 0x3E: case 0x3F: case 0x43: case 0x55:
            reply_result(buffer, memory, command, result_success);
            return true;
        case 0x5:
            reply_values(buffer, memory, command, {0, 0, 0x101, 0x300});
            return true;
        case 0x6:
            reply_values(buffer, memory, command, {program_low, program_high, 0, 1, 1, 0});
            return true;
        case 0x9: {  // IsRegistered
            std::uint32_t applet = read_command_word(buffer, memory, 1);
            // Only `applet_keyboard_registered` can be reported as absent. It counts as registered
            // while some applet is prepared, whichever that is, or while a keyboard request is
            // open.
            bool registered = applet != applet_keyboard_registered || machine.apt.prepared_applet ||
                              keyboard_open(machine);
            reply_values(buffer, memory, command, {registered ? 1u : 0u});
            return true;
        }
        case 0xB:  // InquireNotification: none is ever pending
            reply_values(buffer, memory, command, {0});
            return true;
        case 0xC:
            send_parameter(machine, buffer);
            return true;
        case 0xD:
        case 0xE:
            receive_parameter(machine, buffer, command);
            return true;
        case 0xF:
            // Cancels without comparing sender or receiver, and answers 1 even if the slot was
            // already empty.
            machine.apt.parameter.reset();
            reply_values(buffer, memory, command, {1});
            return true;
        case 0x16:
        case 0x18:
            machine.apt.prepared_applet = read_command_word(buffer, memory, 1);
            reply_result(buffer, memory, command, result_success);
            return true;
        case 0x1E:
            start_library_applet(machine, buffer);
            return true;
        case 0x35: case 0x46: case 0x47:
            reply_values(buffer, memory, command, {0, 0});
            return true;
        case 0x40: {  // keeps the argument
            std::uint32_t size = read_command_word(buffer, memory, 1);
            // Replaces the earlier argument as a whole, so an empty one clears it.
            machine.apt.stored_argument = read_pair_buffer(memory, buffer, 2, size);
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        case 0x41: {  // hands the argument back
            std::uint32_t maximum = read_command_word(buffer, memory, 1);
            const std::vector<std::uint8_t>& stored = machine.apt.stored_argument;
            StaticBuffer target = requester_static_buffer(memory, buffer);
            // Three limits apply: the stored length, the game's maximum and then the static
            // buffer. With 300 bytes stored, a maximum of 256 and a buffer of 128, the game gets
            // 128. The argument stays stored and can be fetched again.
            std::span<const std::uint8_t> bytes(stored.data(), std::min<std::size_t>(stored.size(), maximum));
            std::uint32_t n = copy_to_static_buffer(memory, target, bytes);
            write_words(buffer, memory, {0x00410082, 0, n, (n << 14) | 2, target.address});
            return true;
        }
        case 0x44:
            get_shared_font(machine, buffer);
            return true;
        case 0x45: {  // the launch parameter, 16 bytes
            std::uint32_t size = read_command_word(buffer, memory, 1);
            std::array<std::uint8_t, launch_parameter_size> parameter =
                machine.config.launch_parameter.value_or(std::array<std::uint8_t, launch_parameter_size>{});
            StaticBuffer target = requester_static_buffer(memory, buffer);
            std::span<const std::uint8_t> bytes(parameter.data(), std::min<std::size_t>(size, parameter.size()));
            std::uint32_t n = copy_to_static_buffer(memory, target, bytes);
            write_words(buffer, memory, {0x00450042, 0, (n << 14) | 2, target.address});
            return true;
        }
        case 0x4B:
            reply_values(buffer, memory, command, {0});
            return true;
        case 0x4F:
            // Kept only so that command 0x50 can give it back.
            machine.apt.cpu_time_limit = read_command_word(buffer, memory, 2);
            reply_result(buffer, memory, command, result_success);
            return true;
        case 0x50:
            reply_values(buffer, memory, command, {machine.apt.cpu_time_limit});
            return true;
        case 0x56:
            reply_values(buffer, memory, command, {1});
            return true;
        case 0x58:
            reply_values(buffer, memory, command, {program_low, program_high});
            return true;
        case 0x101:
        case 0x102:
            reply_values(buffer, memory, command, {new_3ds});
            return true;
        case 0x103:
            // Gives 2 with `new_3ds` set and 1 without, where the two commands above give 1 and 0.
            reply_values(buffer, memory, command, {new_3ds + 1});
            return true;
        default:
            return false;
    }
}

}  // namespace orvane_core::services
