@ Supervisor-call wrappers (ARM, AAPCS): arguments in r0-r3 as the calls take
@ them, results in r0 (and r1).
    .text
    .arm
    .align 2

.macro function name
    .global \name
    .type \name, %function
\name:
.endm

@ void svc_output_debug_string(const char* text, u32 length)
function svc_output_debug_string
    svc     0x3D
    bx      lr

@ void svc_exit_process(void)
function svc_exit_process
    svc     0x03
    b       svc_exit_process

@ s32 svc_create_thread(u32* handle, void (*entry)(u32), u32 arg, u32* stack_top,
@                       s32 priority, s32 processor)
@ The call takes r0 = priority, r1 = entry, r2 = arg, r3 = stack top,
@ r4 = processor and gives r0 = result, r1 = handle.
function svc_create_thread
    push    {r0, r4}
    ldr     r0, [sp, #8]            @ priority
    ldr     r4, [sp, #12]           @ processor
    svc     0x08
    pop     {r2, r4}
    str     r1, [r2]
    bx      lr

@ void svc_exit_thread(void)
function svc_exit_thread
    svc     0x09
    b       svc_exit_thread

@ void svc_sleep_thread(u64 ns): r0 low word, r1 high word
function svc_sleep_thread
    svc     0x0A
    bx      lr

@ u64 svc_get_system_tick(void)
function svc_get_system_tick
    svc     0x28
    bx      lr

@ void svc_break(u32 reason)
function svc_break
    svc     0x3C
    bx      lr

@ s32 svc_connect_to_port(u32* handle, const char* name): the call takes
@ r1 = name and gives r0 = result, r1 = handle.
function svc_connect_to_port
    push    {r0}
    svc     0x2D
    pop     {r2}
    str     r1, [r2]
    bx      lr

@ s32 svc_send_sync_request(u32 handle)
function svc_send_sync_request
    svc     0x32
    bx      lr

@ s32 svc_close_handle(u32 handle)
function svc_close_handle
    svc     0x23
    bx      lr

@ s32 svc_wait_synchronization1(u32 handle, s64 ns): the timeout arrives in
@ r2 (low) and r3 (high), where the call wants it.
function svc_wait_synchronization1
    svc     0x24
    bx      lr

@ s32 svc_create_event(u32* handle, u32 reset_type): the call takes
@ r1 = reset type and gives r0 = result, r1 = handle.
function svc_create_event
    push    {r0}
    svc     0x17
    pop     {r2}
    str     r1, [r2]
    bx      lr

@ s32 svc_release_mutex(u32 handle)
function svc_release_mutex
    svc     0x14
    bx      lr

@ u32* get_tls(void): the thread's TLS page, from CP15's user read-only
@ thread register.
function get_tls
    mrc     p15, 0, r0, c13, c0, 3
    bx      lr

@ s32 svc_map_memory_block(u32 handle, u32 address, u32 permissions, u32 other_permissions)
function svc_map_memory_block
    svc     0x1F
    bx      lr

@ s32 svc_control_memory(u32* address, u32 addr0, u32 addr1, u32 size, u32 op, u32 perm)
@ The call takes r0 = op, r1 = addr0, r2 = addr1, r3 = size, r4 = perm and
@ gives r0 = result, r1 = the address.
function svc_control_memory
    push    {r0, r4}
    ldr     r0, [sp, #8]            @ op
    ldr     r4, [sp, #12]           @ perm
    svc     0x01
    pop     {r2, r4}
    str     r1, [r2]
    bx      lr
