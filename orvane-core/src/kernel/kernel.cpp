// The object table, the handle table and the pseudo-handles.
#include "orvane_core/kernel/kernel.h"

#include <algorithm>

namespace orvane_core::kernel {

Kernel new_kernel() { return Kernel{}; }

std::uint32_t insert_object(Kernel& kernel, KernelObject object) {
    ObjectTable& table = kernel.objects;
    if (!table.free.empty()) {
        std::uint32_t id = table.free.back();
        table.free.pop_back();
        table.slots[id] = ObjectSlot{std::move(object), 0};
        return id;
    }
    table.slots.push_back(ObjectSlot{std::move(object), 0});
    return static_cast<std::uint32_t>(table.slots.size() - 1);
}

void release_object(Kernel& kernel, std::uint32_t id) {
    ObjectTable& table = kernel.objects;
    if (id >= table.slots.size() || !table.slots[id]) return;
    ObjectSlot& slot = *table.slots[id];
    // An object inserted and never referenced goes with its first release.
    if (slot.refs > 1) {
        slot.refs -= 1;
        return;
    }
    drop_kernel_object(slot.object);
    table.slots[id].reset();
    table.free.push_back(id);
}

KernelObject* object_at(Kernel& kernel, std::uint32_t id) {
    auto& slots = kernel.objects.slots;
    return id < slots.size() && slots[id] ? &slots[id]->object : nullptr;
}

const KernelObject* object_at(const Kernel& kernel, std::uint32_t id) {
    const auto& slots = kernel.objects.slots;
    return id < slots.size() && slots[id] ? &slots[id]->object : nullptr;
}

namespace {

void add_reference(Kernel& kernel, std::uint32_t id) {
    auto& slots = kernel.objects.slots;
    if (id < slots.size() && slots[id]) slots[id]->refs += 1;
}

}  // namespace

std::uint32_t new_handle(Kernel& kernel, std::uint32_t id, std::string_view name) {
    HandleTable& handles = kernel.handles;
    std::uint32_t handle = handles.next_handle;
    handles.next_handle += 1;
    handles.map[handle] = id;
    handles.names[handle] = std::string{name};
    add_reference(kernel, id);
    return handle;
}

void close_handle(Kernel& kernel, std::uint32_t handle) {
    HandleTable& handles = kernel.handles;
    auto it = handles.map.find(handle);
    if (it == handles.map.end()) return;
    std::uint32_t id = it->second;
    handles.map.erase(it);
    handles.names.erase(handle);
    release_object(kernel, id);
}

std::optional<std::uint32_t> resolve_handle(Kernel& kernel, std::uint32_t handle) {
    if (handle == current_thread_handle) {
        if (!kernel.current) return std::nullopt;
        return thread_object(kernel, *kernel.current);
    }
    if (handle == current_process_handle) {
        if (kernel.process_object) return kernel.process_object;
        std::uint32_t id = insert_object(kernel, Process{});
        kernel.objects.slots[id]->refs = 1;
        kernel.process_object = id;
        return id;
    }
    auto it = kernel.handles.map.find(handle);
    if (it == kernel.handles.map.end()) return std::nullopt;
    return it->second;
}

std::uint32_t thread_object(Kernel& kernel, std::uint32_t thread) {
    auto it = kernel.thread_objects.find(thread);
    if (it != kernel.thread_objects.end()) {
        // The map holds a reference, so the entry stays good unless the
        // kernel was rebuilt from a state that disagrees with itself; a stale
        // entry would name whatever object reused the slot.
        const auto* held = object_as<ThreadObject>(kernel, it->second);
        if (held != nullptr && held->thread == thread) return it->second;
        kernel.thread_objects.erase(it);
    }
    std::uint32_t id = insert_object(kernel, ThreadObject{thread});
    kernel.objects.slots[id]->refs = 1;
    kernel.thread_objects[thread] = id;
    return id;
}

NamedEvent create_named_event(Kernel& kernel, std::uint8_t reset, std::string_view name) {
    std::uint32_t id = insert_object(kernel, Event{std::string{name}, false, reset_type_from_guest(reset)});
    std::uint32_t handle = new_handle(kernel, id, name);
    return NamedEvent{id, handle};
}

void forget_thread(Kernel& kernel, std::uint32_t thread) {
    auto it = kernel.thread_objects.find(thread);
    if (it != kernel.thread_objects.end()) {
        std::uint32_t id = it->second;
        kernel.thread_objects.erase(it);
        // Only the map's own reference goes. A stale entry (the slot reused
        // by another object, possible only in a kernel read back from a state
        // that disagrees with itself) must not release someone else's object.
        const auto* held = object_as<ThreadObject>(kernel, id);
        if (held != nullptr && held->thread == thread) release_object(kernel, id);
    }
    for (auto& slot : kernel.objects.slots) {
        if (!slot) continue;
        if (auto* arbiter = std::get_if<AddressArbiter>(&slot->object)) {
            std::erase_if(arbiter->waiters, [thread](const ArbiterWaiter& w) { return w.thread == thread; });
        }
    }
}

}  // namespace orvane_core::kernel
