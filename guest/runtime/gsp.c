/* gsp::Gpu requests, GSP shared memory and PICA command-list words. */
#include "gsp.h"

/* Offsets in the shared block (this program is the block's only client,
   thread index 0). */
#define RELAY 0x000u
#define RELAY_RING 0x00Cu
#define RELAY_CAPACITY 52u
#define FRAMEBUFFER_INFO 0x200u
#define GX_QUEUE 0x800u
#define GX_SLOTS 15u

#define VRAM_SIZE 0x600000u
#define FCRAM_PHYSICAL 0x20000000u

/* A relay interrupt that does not come within this long is a failure, not a
   wait forever. */
#define WAIT_NS 100000000LL

static void append(char* line, usize* n, usize capacity, const char* text) {
    for (usize i = 0; text[i] != 0 && *n < capacity; ++i) line[(*n)++] = text[i];
}

static void __attribute__((noreturn)) fail(const Gsp* gsp, const char* step, u32 value) {
    char line[96];
    usize n = 0;
    append(line, &n, sizeof line - 1, gsp->program);
    append(line, &n, sizeof line - 1, ": gsp ");
    append(line, &n, sizeof line - 1, step);
    append(line, &n, sizeof line - 1, " failed ");
    line[n] = 0;
    print_hex(line, value);
    svc_exit_process();
}

/* A request on the session; a failed call or a failing result word ends the
   program. Result words with bit 31 clear are successes. */
static u32* request(const Gsp* gsp, const char* step) {
    u32* cmd = ipc_command_buffer();
    s32 result = svc_send_sync_request(gsp->session);
    if (result != 0) fail(gsp, step, (u32)result);
    if ((s32)cmd[1] < 0) fail(gsp, step, cmd[1]);
    return cmd;
}

void gsp_open(Gsp* gsp, const char* program, u32 linear_size) {
    memset(gsp, 0, sizeof *gsp);
    gsp->program = program;

    u32 srv = 0;
    s32 result = svc_connect_to_port(&srv, "srv:");
    if (result != 0) fail(gsp, "srv", (u32)result);
    result = srv_register_client(srv);
    if (result < 0) fail(gsp, "srv", (u32)result);
    result = srv_get_service_handle(srv, &gsp->session, "gsp::Gpu");
    svc_close_handle(srv);
    if (result != 0) fail(gsp, "service", (u32)result);

    result = svc_control_memory(&gsp->linear, 0, 0, linear_size, 0x10003, 3);
    if (result != 0) fail(gsp, "memory", (u32)result);
    gsp->linear_size = linear_size;
    /* The boot places linear memory at 0x30000000 on newer kernels. */
    gsp->linear_base = gsp->linear >= 0x30000000u ? 0x30000000u : 0x14000000u;

    result = svc_create_event(&gsp->event, 0);
    if (result != 0) fail(gsp, "event", (u32)result);

    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x00130042; /* RegisterInterruptRelayQueue */
    cmd[1] = 1;
    cmd[2] = 0; /* one handle, copied */
    cmd[3] = gsp->event;
    cmd = request(gsp, "relay");
    u32 block = cmd[4];

    result = svc_map_memory_block(block, GSP_SHARED_ADDRESS, 3, 0x10000000);
    if (result != 0) fail(gsp, "map", (u32)result);
    gsp->shared = (volatile u8*)GSP_SHARED_ADDRESS;
}

u32 gsp_physical(const Gsp* gsp, u32 address) {
    if (address - GSP_VRAM_VIRTUAL < VRAM_SIZE) return address - GSP_VRAM_VIRTUAL + GSP_VRAM_PHYSICAL;
    return address - gsp->linear_base + FCRAM_PHYSICAL;
}

void pica_command(Gsp* gsp, PicaList* list, u32 reg, u32 mask, const u32* values, u32 count, int consecutive) {
    if (count == 0 || count > 256) fail(gsp, "list", count);
    u32 extra = count - 1;
    u32 needed = 2 + extra + (extra & 1);
    if (list->capacity - list->count < needed) fail(gsp, "list", list->count);
    u32* out = list->words + list->count;
    out[0] = values[0];
    out[1] = (reg & 0xFFFF) | (mask & 0xF) << 16 | extra << 20 | (consecutive ? 1u << 31 : 0);
    for (u32 i = 1; i < count; ++i) out[1 + i] = values[i];
    if (extra & 1) out[2 + extra] = 0;
    list->count += needed;
}

void pica_write(Gsp* gsp, PicaList* list, u32 reg, u32 value) { pica_command(gsp, list, reg, 0xF, &value, 1, 0); }

u32 pica_finish(Gsp* gsp, PicaList* list) {
    /* Commands keep the list 8-byte aligned; one write that enables no
       byte fills it to 16. */
    static const u32 nothing = 0;
    if (list->count % 4 != 0) pica_command(gsp, list, 0, 0, &nothing, 1, 0);
    return list->count * 4;
}

void gsp_write_checkerboard(u32 address, u16 a, u16 b) {
    volatile u16* texels = (volatile u16*)address;
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            /* The place in the 8 x 8 tile interleaves x and y, x first. */
            u32 place = (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 | (y & 4) << 3;
            texels[place] = ((x >> 2) ^ (y >> 2)) & 1 ? b : a;
        }
    }
}

static void queue(Gsp* gsp, u32 id, const u32 parameters[7]) {
    volatile u8* header = gsp->shared + GX_QUEUE;
    u32 index = header[0];
    u32 count = header[1];
    if (count >= GX_SLOTS) fail(gsp, "queue", count);
    volatile u32* slot = (volatile u32*)(gsp->shared + GX_QUEUE + 0x20 + 32 * ((index + count) % GX_SLOTS));
    slot[0] = id;
    for (u32 k = 0; k < 7; ++k) slot[1 + k] = parameters[k];
    header[1] = (u8)(count + 1);
}

void gsp_queue_command_list(Gsp* gsp, u32 address, u32 size) {
    const u32 p[7] = {address, size, 0, 0, 0, 0, 0};
    queue(gsp, 1, p);
}

void gsp_queue_memory_fill(Gsp* gsp, u32 start0, u32 end0, u32 value0, u32 width0, u32 start1, u32 end1, u32 value1,
                           u32 width1) {
    const u32 p[7] = {start0, value0, end0, start1, value1, end1, (width0 & 3) << 8 | (width1 & 3) << 24};
    queue(gsp, 2, p);
}

void gsp_queue_display_transfer(Gsp* gsp, u32 input, u32 output, u32 input_dimensions, u32 output_dimensions,
                                u32 flags) {
    const u32 p[7] = {input, output, input_dimensions, output_dimensions, flags, 0, 0};
    queue(gsp, 3, p);
}

void gsp_trigger(Gsp* gsp) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x000C0000; /* TriggerCmdReqQueue */
    request(gsp, "trigger");
}

void gsp_set_framebuffer(Gsp* gsp, u32 screen, u32 left, u32 right, u32 stride, u32 format) {
    volatile u8* info = gsp->shared + FRAMEBUFFER_INFO + 0x40 * (screen & 1);
    volatile u32* entry = (volatile u32*)(info + 8); /* entry 0 */
    entry[0] = left;
    entry[1] = right;
    entry[2] = stride;
    entry[3] = format;
    /* Entry 0 holds the new information. */
    *(volatile u32*)info = 1u << 8;
}

/* Takes every id out of the relay ring: the ring holds 52, and one that is
   left full stops the event. */
static void take_interrupts(Gsp* gsp) {
    volatile u8* relay = gsp->shared + RELAY;
    while (relay[1] != 0) {
        u32 index = relay[0];
        u32 id = relay[RELAY_RING + index % RELAY_CAPACITY];
        relay[0] = (u8)((index + 1) % RELAY_CAPACITY);
        relay[1] = (u8)(relay[1] - 1);
        if (id < 32) gsp->seen |= 1u << id;
    }
}

void gsp_wait(Gsp* gsp, u32 interrupt) {
    u32 bit = 1u << (interrupt & 31);
    for (;;) {
        take_interrupts(gsp);
        if (gsp->seen & bit) {
            gsp->seen &= ~bit;
            return;
        }
        s32 result = svc_wait_synchronization1(gsp->event, WAIT_NS);
        if (result != 0) fail(gsp, "wait", (u32)result);
    }
}
