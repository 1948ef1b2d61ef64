/* The demo title: prints a start line, a value computed from its read-only
   data, data and BSS with VFP arithmetic and an integer division, then draws
   its scene through the GPU and sleeps one frame's time a pass, forever
   (scene.c).

   The value, worked out by hand (every float step is exact):
     scratch[i] = table[i] * seed + i      = 300, 501, 702, 1103
     sum = bias + sum of weights[i] * scratch[i]
         = 0.25 + 150 + 626.25 + 1404 - 827.25 = 1353.25
     scaled = (u32)(sum * 4)               = 5413
     5413 / 7 = 773 (0x305), remainder 2
     result = 773 << 16 | 2 << 8 | (scratch[3] & 0xFF = 0x4F) = 0x0305024F
   Before it, the demo starts up with APT as a homebrew program does: srv,
   "APT:U", the lock, Initialize and Enable, then the wake-up parameter,
   which must come from applet 0 with command 1. Then it maps the shared
   font, whose addresses must point into the mapping, and the HID block,
   whose pad index must have moved after one frame. Then, through fs:USER, it
   prints the first line of its RomFS's "demo/hello.txt" and writes and reads
   back "/demo.sav" in its save data, formatting the save data the first time.
   Each pass of the scene then folds the pad into a value it keeps.

   expected_output.txt beside this file holds the lines. */
#include "fs.h"
#include "runtime.h"

/* .rodata */
const u32 demo_table[4] = {3, 5, 7, 11};
const float demo_weights[4] = {0.5f, 1.25f, 2.0f, -0.75f};

/* .data */
u32 demo_seed = 100;
float demo_bias = 0.25f;
u32 demo_divisor = 7;

/* .bss */
u32 demo_scratch[4];

static u32 compute(void) {
    const u32* table = demo_table;
    const float* weights = demo_weights;
    u32* scratch = demo_scratch;
    GUEST_OPAQUE(table);
    GUEST_OPAQUE(weights);
    GUEST_OPAQUE(scratch);

    for (u32 i = 0; i < 4; ++i) scratch[i] = table[i] * demo_seed + i;
    float sum = demo_bias;
    for (u32 i = 0; i < 4; ++i) sum += weights[i] * (float)scratch[i];
    u32 scaled = (u32)(sum * 4.0f);
    u32 divisor = demo_divisor;
    GUEST_OPAQUE(divisor);
    u32 quotient = scaled / divisor;
    u32 remainder = scaled % divisor;
    return quotient << 16 | remainder << 8 | (scratch[3] & 0xFF);
}

/* 0 when every step answered as expected. */
static u32 srv = 0;
static u32 apt = 0;

static u32 start_apt(void) {
    if (svc_connect_to_port(&srv, "srv:") != 0) return 1;
    if (srv_register_client(srv) != 0) return 2;
    if (srv_get_service_handle(srv, &apt, "APT:U") != 0) return 3;

    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x00010040; /* GetLockHandle */
    cmd[1] = 0;
    if (svc_send_sync_request(apt) != 0 || cmd[1] != 0) return 4;
    u32 lock = cmd[5];
    if (svc_wait_synchronization1(lock, -1) != 0) return 5;
    if (svc_release_mutex(lock) != 0) return 6;

    cmd[0] = 0x00020080; /* Initialize */
    cmd[1] = 0x300;
    cmd[2] = 0;
    if (svc_send_sync_request(apt) != 0 || cmd[1] != 0) return 7;

    cmd[0] = 0x00030040; /* Enable */
    cmd[1] = 0;
    if (svc_send_sync_request(apt) != 0 || cmd[1] != 0) return 8;

    static u8 parameter[0x100];
    u32* tls = get_tls();
    tls[0x180 / 4] = (sizeof parameter << 14) | 2; /* static buffer 0 */
    tls[0x184 / 4] = (u32)parameter;
    cmd[0] = 0x000D0080; /* ReceiveParameter */
    cmd[1] = 0x300;
    cmd[2] = sizeof parameter;
    if (svc_send_sync_request(apt) != 0 || cmd[1] != 0) return 9;
    if (cmd[2] != 0 || cmd[3] != 1) return 10;
    return 0;
}

/* A session to fs:USER, initialised; 0 when there is none. */
static u32 open_fs(void) {
    u32 srv = 0;
    u32 fs = 0;
    if (svc_connect_to_port(&srv, "srv:") != 0 || srv_register_client(srv) != 0) return 0;
    s32 got = srv_get_service_handle(srv, &fs, "fs:USER");
    svc_close_handle(srv);
    if (got != 0 || fs_user_initialize(fs) != 0) return 0;
    return fs;
}

static const FsPath empty_path = {FS_PATH_EMPTY, 1, ""};

/* Prints the first line of the RomFS's "demo/hello.txt". */
static void print_hello(u32 fs) {
    static const u8 romfs_path[12] = {0};  /* file type 0: the RomFS */
    const FsPath binary = {FS_PATH_BINARY, sizeof romfs_path, romfs_path};
    u32 romfs = 0;
    u64 offset = 0;
    u64 size = 0;
    if (fs_user_open_file_directly(fs, &romfs, FS_ARCHIVE_ROMFS, &empty_path, &binary, FS_OPEN_READ) != 0) {
        print_text("demo: the RomFS can't be opened");
        return;
    }
    if (romfs_find(romfs, "demo/hello.txt", &offset, &size) != 0) {
        print_text("demo: hello.txt is missing");
        fs_file_close(romfs);
        return;
    }
    static const char prefix[] = "demo: hello.txt says ";
    char line[128];
    usize n = sizeof prefix - 1;
    memcpy(line, prefix, n);
    u32 want = size < sizeof line - n ? (u32)size : (u32)(sizeof line - n);
    u32 got = 0;
    if (fs_file_read(romfs, offset, line + n, want, &got) == 0) {
        usize end = 0;
        while (end < got && line[n + end] != '\n' && line[n + end] != '\r') ++end;
        svc_output_debug_string(line, n + end);
    }
    fs_file_close(romfs);
}

/* Writes "/demo.sav" into the save data, formatting it first when it never
   was, and reads it back. 0 when the bytes came back. */
static u32 save_round_trip(u32 fs) {
    static const char name[] = "/demo.sav";
    static const char data[] = "demo save, written and read back";
    const FsPath path = {FS_PATH_ASCII, sizeof name, name};
    u64 archive = 0;
    s32 rc = fs_user_open_archive(fs, &archive, FS_ARCHIVE_SAVE_DATA, &empty_path);
    if (rc == FS_RESULT_NOT_FORMATTED) {
        if (fs_user_format_save_data(fs, 64, 10, 10) != 0) return 1;
        rc = fs_user_open_archive(fs, &archive, FS_ARCHIVE_SAVE_DATA, &empty_path);
    }
    if (rc != 0) return 2;
    fs_user_create_file(fs, archive, &path, 0);  /* it may be there from an earlier run */
    u32 file = 0;
    u32 failed = 0;
    if (fs_user_open_file(fs, &file, archive, &path, FS_OPEN_READ | FS_OPEN_WRITE) != 0) {
        failed = 3;
    } else {
        static char back[sizeof data];
        u32 count = 0;
        if (fs_file_write(file, 0, data, sizeof data, &count) != 0 || count != sizeof data) {
            failed = 4;
        } else if (fs_file_read(file, 0, back, sizeof back, &count) != 0 || count != sizeof data) {
            failed = 5;
        } else {
            for (usize i = 0; i < sizeof data; ++i) {
                if (back[i] != data[i]) failed = 6;
            }
        }
        fs_file_close(file);
    }
    fs_user_close_archive(fs, archive);
    return failed;
}

/* GetSharedFont, mapped again at 0x11000000: the font's TGLP pointer must
   follow it. */
static u32 map_shared_font(void) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x00440000;
    if (svc_send_sync_request(apt) != 0 || cmd[1] != 0) return 1;
    u32 font = cmd[4];
    if (svc_map_memory_block(font, 0x11000000, 1, 0) != 0) return 2;
    const volatile u32* mapped = (const volatile u32*)0x11000000;
    if (mapped[0x80 / 4] != 0x554E4643) return 3; /* "CFNU" */
    if (mapped[0xA4 / 4] != 0x110000BC) return 4;
    return 0;
}

/* hid's block and five events; after the first frame's update the pad
   index is 1. */
static u32 map_hid(void) {
    u32 hid = 0;
    if (srv_get_service_handle(srv, &hid, "hid:USER") != 0) return 1;
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x000A0000;
    if (svc_send_sync_request(hid) != 0 || cmd[1] != 0) return 2;
    u32 block = cmd[3];
    u32 events[5];
    for (u32 i = 0; i < 5; ++i) events[i] = cmd[4 + i];
    for (u32 i = 0; i < 5; ++i) {
        if (events[i] == 0 || events[i] == block) return 3;
        for (u32 j = 0; j < i; ++j) {
            if (events[i] == events[j]) return 4;
        }
    }
    if (svc_map_memory_block(block, 0x10000000, 1, 0) != 0) return 5;
    /* PadOrTouch1 is signalled by every frame's update. */
    if (svc_wait_synchronization1(events[0], -1) != 0) return 6;
    const volatile u32* shared = (const volatile u32*)0x10000000;
    if (shared[0x10 / 4] != 1) return 7;
    return 0;
}

int demo_dsp(void);
extern u32 demo_hid_mapped;
void demo_scene(void) __attribute__((noreturn));

int main(void) {
    print_text("demo: start");
    u32 started = start_apt();
    if (started == 0) {
        print_text("demo: apt ok");
    } else {
        print_hex("demo: apt failed at step ", started);
    }
    u32 font = map_shared_font();
    if (font == 0) {
        print_text("demo: font ok");
    } else {
        print_hex("demo: font failed at step ", font);
    }
    u32 hid = map_hid();
    if (hid == 0) {
        demo_hid_mapped = 1;
        print_text("demo: hid ok");
    } else {
        print_hex("demo: hid failed at step ", hid);
    }
    u32 fs = open_fs();
    if (fs == 0) {
        print_text("demo: fs:USER can't be reached");
    } else {
        print_hello(fs);
        u32 save = save_round_trip(fs);
        if (save == 0) {
            print_text("demo: save ok");
        } else {
            print_hex("demo: save failed at step ", save);
        }
    }
    print_hex("demo: result ", compute());
    print_text(demo_dsp() ? "demo: dsp ok" : "demo: dsp failed");
    demo_scene();
}
