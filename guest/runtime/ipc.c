/* IPC helpers: the command buffer and srv's two start-up requests. */
#include "runtime.h"

/* get_tls returns a word pointer, hence the division: 0x80 bytes are 32 words. Replies overwrite
   the request here. */
u32* ipc_command_buffer(void) { return get_tls() + 0x80 / 4; }

s32 srv_register_client(u32 srv) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x00010002;
    cmd[1] = 0x20; /* the current process id follows */
    cmd[2] = 0;
    s32 result = svc_send_sync_request(srv);
    return result != 0 ? result : (s32)cmd[1];
}

s32 srv_get_service_handle(u32 srv, u32* handle, const char* name) {
    u32* cmd = ipc_command_buffer();
    u32 words[2] = {0, 0};
    usize length = text_length(name);
    /* Names travel in two words: longer ones are cut, shorter ones keep the zero padding, and
       "gsp::Gpu" fills all 8 bytes without a NUL. */
    if (length > 8) length = 8;
    memcpy(words, name, length);
    cmd[0] = 0x00050100;
    cmd[1] = words[0];
    cmd[2] = words[1];
    cmd[3] = length;
    cmd[4] = 0;
    s32 result = svc_send_sync_request(srv);
    if (result != 0) return result;
    *handle = cmd[3];
    return (s32)cmd[1];
}
