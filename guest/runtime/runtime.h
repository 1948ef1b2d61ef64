/* The guest runtime: supervisor-call wrappers and a debug-output printer. */
#ifndef ORVANE_GUEST_RUNTIME_H
#define ORVANE_GUEST_RUNTIME_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef int s32;
typedef unsigned int usize;

void svc_output_debug_string(const char* text, u32 length);
void svc_exit_process(void) __attribute__((noreturn));
s32 svc_create_thread(u32* handle, void (*entry)(u32), u32 arg, u32* stack_top, s32 priority, s32 processor);
void svc_exit_thread(void) __attribute__((noreturn));
void svc_sleep_thread(u64 ns);
u64 svc_get_system_tick(void);
void svc_break(u32 reason);
s32 svc_connect_to_port(u32* handle, const char* name);
s32 svc_send_sync_request(u32 handle);
s32 svc_close_handle(u32 handle);
s32 svc_wait_synchronization1(u32 handle, long long ns);
s32 svc_release_mutex(u32 handle);
/* reset_type: 0 one-shot, 1 sticky, 2 pulse. */
s32 svc_create_event(u32* handle, u32 reset_type);
s32 svc_map_memory_block(u32 handle, u32 address, u32 permissions, u32 other_permissions);
s32 svc_control_memory(u32* address, u32 addr0, u32 addr1, u32 size, u32 op, u32 perm);
/* The thread's TLS page (CP15 c13). */
u32* get_tls(void);

/* The thread's IPC command buffer, TLS + 0x80. */
u32* ipc_command_buffer(void);
/* srv's RegisterClient and GetServiceHandle; the result of the call, else
   the reply's. */
s32 srv_register_client(u32 srv);
s32 srv_get_service_handle(u32 srv, u32* handle, const char* name);

/* One debug-output message of the text. */
void print_text(const char* text);
/* One message: `prefix`, then "0x" and the value as eight upper-case hex digits. */
void print_hex(const char* prefix, u32 value);
/* Writes "0x" and eight upper-case hex digits (no terminator); returns 10. */
usize format_hex(char* out, u32 value);
usize text_length(const char* text);

/* Hides a value from the optimiser, so that loads from the sections are done
   at run time rather than folded at compile time. */
#define GUEST_OPAQUE(x) __asm__ volatile("" : "+r"(x))

/* gcc may emit calls to these even when freestanding. */
void* memcpy(void* dst, const void* src, usize n);
void* memset(void* dst, int value, usize n);

#endif
