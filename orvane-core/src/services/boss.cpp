// boss, the background-download service: it keeps the tasks a game
// registers and answers every query as if nothing was ever downloaded.
#include "orvane_core/services/boss.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "service_objects.h"

namespace orvane_core::services {

namespace {

// Serves the boss commands in two steps: the switch in `handle_boss_request` takes those that
// touch `machine.boss` or need a reply of their own shape, and what it doesn't take is looked up
// in `plain_rows`, whose kind `reply_plain` turns into a reply. The task list is the main shared
// state: registering and unregistering change it, and `read_property` reports it. A command found
// in neither place is refused by returning false.
constexpr char task_finish_name[] = "BOSS:task finish";
// Limits the memory one request can make the service allocate to 64 KiB, whatever size the game
// names.
constexpr std::uint32_t property_buffer_limit = 0x10000;
constexpr std::uint16_t property_task_count = 0x35;
constexpr std::uint16_t property_task_ids = 0x36;
constexpr std::uint32_t result_no_task = 0xC8A0F843;

// Each name tells what follows the result code: nothing, a number of zero words, the request's own
// translate words, or both. `NoTask` is the one kind that reports an error.
enum class Reply : std::uint8_t { Bare, OneZero, Echo, Echo1Zero, Echo2Zeros, Echo3Zeros, NoTask };

struct Row {
    std::uint32_t command;
    Reply reply;
};

// The commands whose reply depends on nothing.
constexpr Row plain_rows[] = {
    {0x1, Reply::Bare},        {0x2, Reply::Bare},        {0x3, Reply::Bare},        {0x8, Reply::Bare},
    {0xE, Reply::Bare},        {0x15, Reply::Bare},       {0x26, Reply::Bare},       {0x29, Reply::Bare},
    {0x2B, Reply::Bare},       {0x2F, Reply::Bare},       {0x31, Reply::Bare},       {0x4, Reply::OneZero},
    {0x7, Reply::OneZero},     {0x2A, Reply::OneZero},    {0x2C, Reply::OneZero},    {0x2E, Reply::OneZero},
    {0x5, Reply::Echo},        {0x6, Reply::Echo},        {0xD, Reply::Echo},        {0xF, Reply::Echo},
    {0x14, Reply::Echo},       {0x17, Reply::Echo},       {0x18, Reply::Echo},       {0x1C, Reply::Echo},
    {0x1D, Reply::Echo},       {0x1E, Reply::Echo},       {0x25, Reply::Echo},       {0x33, Reply::Echo},
    {0x36, Reply::Echo},       {0x37, Reply::Echo},       {0x10, Reply::Echo2Zeros}, {0x11, Reply::Echo2Zeros},
    {0x12, Reply::Echo2Zeros}, {0x13, Reply::Echo2Zeros}, {0x19, Reply::Echo1Zero},  {0x1A, Reply::Echo1Zero},
    {0x1B, Reply::Echo1Zero},  {0x23, Reply::Echo1Zero},  {0x24, Reply::Echo1Zero},  {0x34, Reply::Echo1Zero},
    {0x20, Reply::Echo3Zeros}, {0x21, Reply::Echo3Zeros}, {0x22, Reply::Echo3Zeros}, {0x27, Reply::NoTask},
    {0x28, Reply::NoTask},     {0x2D, Reply::NoTask},
};

// Takes the whole header and not just the command number, because the echoing replies need it to
// hand the request's translate words back.
void reply_plain(CommandBuffer buffer, memory::Memory& memory, std::uint32_t header, Reply reply) {
    const std::uint32_t command = command_of(header);
    // One array serves the zero-carrying kinds; each takes as many from the front as its reply
    // holds.
    constexpr std::array<std::uint32_t, 3> zeros{};
    switch (reply) {
        case Reply::Bare: reply_result(buffer, memory, command, result_success); break;
        case Reply::OneZero: reply_ok(buffer, memory, command, std::span(zeros).first(1)); break;
        case Reply::Echo: reply_ok_echo_translate(buffer, memory, header); break;
        case Reply::Echo1Zero: reply_ok_echo_translate(buffer, memory, header, std::span(zeros).first(1)); break;
        case Reply::Echo2Zeros: reply_ok_echo_translate(buffer, memory, header, std::span(zeros).first(2)); break;
        case Reply::Echo3Zeros: reply_ok_echo_translate(buffer, memory, header, zeros); break;
        case Reply::NoTask: reply_result(buffer, memory, command, ResultCode{result_no_task}); break;
    }
}

// The first min(size, 8) bytes at the address as a little-endian id.
std::uint64_t read_task_id(memory::Memory& memory, std::uint32_t size, std::uint32_t address) {
    // Starts as zeros so that a short id has defined upper bytes: two bytes 0x34, 0x12 give
    // 0x1234. Registering and unregistering both read ids this way, so they match if the game uses
    // the same size. A null address gives id 0.
    std::array<std::uint8_t, 8> bytes{};
    if (address != 0) memory::read_bytes(memory, address, std::span(bytes).first(std::min<std::uint32_t>(size, 8)));
    std::uint64_t id = 0;
    std::memcpy(&id, bytes.data(), bytes.size());
    return id;
}

void read_property(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    auto property = static_cast<std::uint16_t>(read_command_word(buffer, memory, 1));
    std::uint32_t size = read_command_word(buffer, memory, 2);
    std::uint32_t destination = read_command_word(buffer, memory, 4);
    // Zero-filled, so a property not known here reads as zeros, and so does the room behind a
    // value shorter than the buffer.
    std::vector<std::uint8_t> bytes(std::min(size, property_buffer_limit), 0);
    const std::vector<std::uint64_t>& tasks = machine.boss.tasks;
    if (property == property_task_count) {
        auto count = static_cast<std::uint16_t>(tasks.size());
        // The count goes out as two little-endian bytes; a one-byte buffer gets the low one only.
        for (std::size_t i = 0; i < std::min<std::size_t>(2, bytes.size()); ++i) {
            bytes[i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
    } else if (property == property_task_ids) {
        // Ids follow each other in order of registration, eight bytes each. The loop goes byte by
        // byte so that a buffer may end within an id: with two tasks and 12 bytes it holds the
        // first id and the low half of the second.
        for (std::size_t i = 0; i < bytes.size() && i / 8 < tasks.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(tasks[i / 8] >> (8 * (i % 8)));
        }
    }
    if (destination != 0) memory::write_bytes(memory, destination, bytes);
    const std::uint32_t values[] = {size};
    reply_ok_echo_translate(buffer, memory, header, values);
}

}  // namespace

bool handle_boss_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    BossState& boss = machine.boss;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0x9:
            // Only the low byte of the word is kept; command 0xA returns it.
            boss.opt_out = static_cast<std::uint8_t>(read_command_word(buffer, memory, 1));
            reply_result(buffer, memory, command, result_success);
            return true;
        case 0xA: {
            const std::uint32_t values[] = {boss.opt_out};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0xB:
        case 0x35: {  // register a task
            // The id's length is in word 1 and its address in word 5. Both are read before the
            // reply goes over the buffer.
            std::uint64_t id =
                read_task_id(memory, read_command_word(buffer, memory, 1), read_command_word(buffer, memory, 5));
            // An id already in the list is not added again, so the count and the id list in
            // `read_property` stay free of repeats, and the game still gets success.
            if (std::find(boss.tasks.begin(), boss.tasks.end(), id) == boss.tasks.end()) boss.tasks.push_back(id);
            reply_ok_echo_translate(buffer, memory, header);
            return true;
        }
        case 0xC: {  // unregister it
            // The same as registering, except that the address is in word 4.
            std::uint64_t id =
                read_task_id(memory, read_command_word(buffer, memory, 1), read_command_word(buffer, memory, 4));
            // Removing an id that was never registered changes nothing and is still a success.
            std::erase(boss.tasks, id);
            reply_ok_echo_translate(buffer, memory, header);
            return true;
        }
        case 0x16:
            read_property(machine, buffer, header);
            return true;
        case 0x1F: {
            // The event is made on the first request and held by the service, so it outlives the
            // handles the game closes. Each request gets a new handle to this same event.
            if (!boss.task_finish_event) {
                boss.task_finish_event = insert_held_object(machine.kernel, kernel::Event{task_finish_name});
            }
            std::uint32_t handle = kernel::new_handle(machine.kernel, *boss.task_finish_event, task_finish_name);
            reply_copied_handle(buffer, memory, command, handle);
            return true;
        }
        case 0x30: {
            const std::uint32_t values[] = {0, 0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x32: {
            const std::uint32_t values[] = {0, 0, 0, 0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            break;
    }
    // Reached only by commands the switch left over. The table and the switch share no command, so
    // adding one to the table that has a case above would have no effect.
    const auto* row = std::find_if(std::begin(plain_rows), std::end(plain_rows),
                                   [command](const Row& r) { return r.command == command; });
    if (row == std::end(plain_rows)) return false;
    reply_plain(buffer, memory, header, row->reply);
    return true;
}

}  // namespace orvane_core::services
