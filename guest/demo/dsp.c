/* The demo's tone: through "dsp::DSP" it starts the audio engine, checks
   the structure addresses pipe 2 publishes, takes the semaphore event and
   plays one voice looping a 32-sample sine period at half gain. At the
   engine's 32728.498 Hz that is a 1022.8 Hz tone peaking near 8192. */
#include "runtime.h"

typedef short s16;

static const s16 sine_period[32] = {
    0,      3196,   6270,   9102,   11585,  13623,  15137,  16069,  16384,  16069,  15137,
    13623,  11585,  9102,   6270,   3196,   0,      -3196,  -6270,  -9102,  -11585, -13623,
    -15137, -16069, -16384, -16069, -15137, -13623, -11585, -9102,  -6270,  -3196,
};

static const u16 published[16] = {15,     0xBFFF, 0x9E92, 0x8680, 0xA792, 0x9430, 0x8400, 0x8540,
                                  0x9492, 0x8710, 0x8410, 0xA912, 0xAA12, 0xAAD2, 0xAC52, 0xAC5C};

#define F32_HALF 0x3F000000u
#define F32_ONE 0x3F800000u

static void put16(u32 address, u16 value) { *(volatile u16*)address = value; }
static void put32(u32 address, u32 value) { *(volatile u32*)address = value; }
/* The linear heap's physical address: it starts at 0x14000000 or, on newer
   kernels, at 0x30000000, both over FCRAM's start. */
static u32 physical_of(u32 linear) {
    return linear >= 0x30000000u ? linear - 0x10000000u : linear + 0x0C000000u;
}

/* The DSP's u32: the high half first. */
static void put_dsp32(u32 address, u32 value) {
    put16(address, (u16)(value >> 16));
    put16(address + 2, (u16)value);
}

int demo_dsp(void) {
    u32 srv = 0;
    u32 dsp = 0;
    if (svc_connect_to_port(&srv, "srv:") != 0 || srv_register_client(srv) != 0) return 0;
    s32 got = srv_get_service_handle(srv, &dsp, "dsp::DSP");
    svc_close_handle(srv);
    if (got != 0) return 0;
    u32* tls = get_tls();
    u32* cmd = ipc_command_buffer();

    u32 linear = 0;
    if (svc_control_memory(&linear, 0, 0, 0x1000, 0x10003, 3) != 0) return 0;
    s16* samples = (s16*)linear;
    for (u32 k = 0; k < 32; ++k) samples[k] = sine_period[k];
    u8* state = (u8*)(linear + 0x100);
    u16* pipe = (u16*)(linear + 0x200);
    *state = 0;

    /* State 0 to pipe 2: start. */
    cmd[0] = 0x000D0082;
    cmd[1] = 2;
    cmd[2] = 1;
    cmd[3] = (1u << 14) | 0x402;
    cmd[4] = (u32)state;
    svc_send_sync_request(dsp);

    /* The 32 bytes back. */
    tls[0x180 / 4] = (32u << 14) | 2;
    tls[0x184 / 4] = (u32)pipe;
    cmd[0] = 0x001000C0;
    cmd[1] = 2;
    cmd[2] = 0;
    cmd[3] = 32;
    svc_send_sync_request(dsp);
    if (cmd[2] != 32) return 0;
    for (u32 i = 0; i < 16; ++i) {
        if (pipe[i] != published[i]) return 0;
    }

    cmd[0] = 0x00160000;
    svc_send_sync_request(dsp);

    /* Voice 0 in region 0: PCM16 mono, a looping embedded buffer. */
    u32 voice = 0x1FF53D24;
    put32(voice + 4, F32_HALF);  /* bus 0, channel 0 */
    put32(voice + 8, F32_HALF);  /* bus 0, channel 1 */
    put32(voice + 52, F32_ONE);  /* rate */
    *(volatile u8*)(voice + 160) = 1;
    put_dsp32(voice + 172, physical_of(linear));
    put_dsp32(voice + 176, 32);
    put16(voice + 180, 0x0005);
    *(volatile u8*)(voice + 188) = 2; /* looping */
    put16(voice + 190, 1);
    put32(voice + 0, (1u << 16) | (1u << 18) | (1u << 25) | (1u << 30));

    /* Master volume 1.0. */
    u32 mixer = 0x1FF52860;
    put32(mixer + 4, F32_ONE);
    put32(mixer + 0, 1u << 16);

    /* Region 0's counter ahead of region 1's: region 0 is read. */
    put16(0x1FF57FFE, 1);
    return 1;
}
