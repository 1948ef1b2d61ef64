/* fs:USER and FSFile requests, and a small RomFS level-3 lookup. */
#include "fs.h"

/* RomFS level-3 header words, and the entry layouts of its tables. */
enum {
    /* Indices of 32-bit header words, not byte offsets: romfs_find multiplies them by 4, so word 7
       is read at byte 28. The directory table's size is the word after L3_DIR_META. */
    L3_DIR_META = 3,
    L3_FILE_META = 7,
    L3_FILE_META_SIZE = 8,
    L3_FILE_DATA = 9,
    ROMFS_NONE = 0xFFFFFFFFu,
};

static u32 read_word(const u8* p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

/* Static-buffer descriptor: size from bit 14, buffer index from bit 10, type 2 in the low bits. A
   12-byte path at index 2 gives 0x30000 | 0x800 | 2 = 0x30802. */
static u32 path_descriptor(u32 size, u32 index) { return size << 14 | index << 10 | 2; }

static s32 request(u32 session) { return svc_send_sync_request(session); }

s32 fs_user_initialize(u32 fs) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x08010002;
    cmd[1] = 0x20;  /* the calling process's id follows */
    cmd[2] = 0;
    s32 rc = request(fs);
    return rc != 0 ? rc : (s32)cmd[1];
}

s32 fs_user_open_file_directly(u32 fs, u32* file, u32 archive_id, const FsPath* archive, const FsPath* path,
                               u32 flags) {
    u32* cmd = ipc_command_buffer();
    /* The header's low half counts the words that follow, plain ones from bit 6 and descriptor
       words below: 0x0204 means 8 plain (cmd[1] to cmd[8]) and 4 descriptor words (cmd[9] to
       cmd[12]). Header and layout must change together. */
    cmd[0] = 0x08030204;
    cmd[1] = 0;
    cmd[2] = archive_id;
    cmd[3] = archive->type;
    cmd[4] = archive->size;
    cmd[5] = path->type;
    cmd[6] = path->size;
    cmd[7] = flags;
    cmd[8] = 0;
    cmd[9] = path_descriptor(archive->size, 2);
    cmd[10] = (u32)archive->data;
    cmd[11] = path_descriptor(path->size, 0);
    cmd[12] = (u32)path->data;
    s32 rc = request(fs);
    /* A failed call leaves *file as it was, but a reply carrying an error still stores cmd[3], so
       check the result before using the handle. */
    if (rc != 0) return rc;
    *file = cmd[3];
    return (s32)cmd[1];
}

s32 fs_user_open_archive(u32 fs, u64* archive, u32 archive_id, const FsPath* path) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x080C00C2;
    cmd[1] = archive_id;
    cmd[2] = path->type;
    cmd[3] = path->size;
    cmd[4] = path_descriptor(path->size, 0);
    cmd[5] = (u32)path->data;
    s32 rc = request(fs);
    if (rc != 0) return rc;
    *archive = cmd[2] | (u64)cmd[3] << 32;
    return (s32)cmd[1];
}

s32 fs_user_close_archive(u32 fs, u64 archive) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x080E0080;
    cmd[1] = (u32)archive;
    cmd[2] = (u32)(archive >> 32);
    s32 rc = request(fs);
    return rc != 0 ? rc : (s32)cmd[1];
}

s32 fs_user_format_save_data(u32 fs, u32 blocks, u32 directories, u32 files) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x080F0180;
    cmd[1] = blocks;
    cmd[2] = directories;
    cmd[3] = files;
    cmd[4] = directories;  /* hash-table sizes, taken as the counts */
    cmd[5] = files;
    cmd[6] = 0;            /* no duplicate data */
    s32 rc = request(fs);
    return rc != 0 ? rc : (s32)cmd[1];
}

s32 fs_user_create_file(u32 fs, u64 archive, const FsPath* path, u64 size) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x08080202;
    cmd[1] = 0;
    cmd[2] = (u32)archive;
    cmd[3] = (u32)(archive >> 32);
    cmd[4] = path->type;
    cmd[5] = path->size;
    cmd[6] = 0;
    cmd[7] = (u32)size;
    cmd[8] = (u32)(size >> 32);
    cmd[9] = path_descriptor(path->size, 0);
    cmd[10] = (u32)path->data;
    s32 rc = request(fs);
    return rc != 0 ? rc : (s32)cmd[1];
}

s32 fs_user_open_file(u32 fs, u32* file, u64 archive, const FsPath* path, u32 flags) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x080201C2;
    cmd[1] = 0;
    cmd[2] = (u32)archive;
    cmd[3] = (u32)(archive >> 32);
    cmd[4] = path->type;
    cmd[5] = path->size;
    cmd[6] = flags;
    cmd[7] = 0;
    cmd[8] = path_descriptor(path->size, 0);
    cmd[9] = (u32)path->data;
    s32 rc = request(fs);
    if (rc != 0) return rc;
    *file = cmd[3];
    return (s32)cmd[1];
}

s32 fs_file_read(u32 file, u64 offset, void* buffer, u32 size, u32* read) {
    u32* cmd = ipc_command_buffer();
    /* Number 0x0802 means a read here because the request goes to the file's own session; on the
       fs session the same number opens a file. */
    cmd[0] = 0x080200C2;
    cmd[1] = (u32)offset;
    cmd[2] = (u32)(offset >> 32);
    cmd[3] = size;
    /* Mapped-buffer descriptor: size from bit 4, and 0xC lets the receiver write to the buffer,
       where fs_file_write's 0xA lets it read. 0x28 bytes give 0x28C. */
    cmd[4] = size << 4 | 0xC;
    cmd[5] = (u32)buffer;
    s32 rc = request(file);
    if (rc != 0) return rc;
    *read = cmd[2];
    return (s32)cmd[1];
}

s32 fs_file_write(u32 file, u64 offset, const void* buffer, u32 size, u32* written) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x08030102;
    cmd[1] = (u32)offset;
    cmd[2] = (u32)(offset >> 32);
    cmd[3] = size;
    cmd[4] = 1;  /* flush */
    cmd[5] = size << 4 | 0xA;
    cmd[6] = (u32)buffer;
    s32 rc = request(file);
    if (rc != 0) return rc;
    *written = cmd[2];
    return (s32)cmd[1];
}

s32 fs_file_close(u32 file) {
    u32* cmd = ipc_command_buffer();
    cmd[0] = 0x08080000;
    s32 rc = request(file);
    /* Runs whether or not the request succeeded, so the handle must not be used again. */
    svc_close_handle(file);
    return rc != 0 ? rc : (s32)cmd[1];
}

/* Whether the UTF-16 name of `length` bytes equals the ASCII piece. */
static int name_is(const u8* name, u32 length, const char* piece, usize piece_length) {
    /* The name has two bytes per character: an 8-letter piece needs 16 bytes. */
    if (length != piece_length * 2) return 0;
    for (usize i = 0; i < piece_length; ++i) {
        if (name[2 * i] != (u8)piece[i] || name[2 * i + 1] != 0) return 0;
    }
    return 1;
}

s32 romfs_find(u32 romfs, const char* path, u64* offset, u64* size) {
    /* Static, so the 8 KiB of tables stay off the stack; two threads must not run this at once, as
       they would share them. */
    static u8 header[0x28];
    static u8 dirs[0x1000];
    static u8 files[0x1000];
    u32 got = 0;
    s32 rc = fs_file_read(romfs, 0, header, sizeof header, &got);
    if (rc != 0 || got != sizeof header || read_word(header) != 0x28) return -1;
    const u32 dir_size = read_word(header + 4 * (L3_DIR_META + 1));
    const u32 file_size = read_word(header + 4 * L3_FILE_META_SIZE);
    /* Must come before the reads, which would otherwise run past the fixed buffers; a table above
       4096 bytes gives -1. */
    if (dir_size > sizeof dirs || file_size > sizeof files) return -1;
    if (fs_file_read(romfs, read_word(header + 4 * L3_DIR_META), dirs, dir_size, &got) != 0 || got != dir_size)
        return -1;
    if (fs_file_read(romfs, read_word(header + 4 * L3_FILE_META), files, file_size, &got) != 0 || got != file_size)
        return -1;

    /* Directory entries: parent, sibling, first child, first file, hash, name
       length, name. Images built with one unnamed folder under the root keep
       everything there. */
    u32 dir = 0;
    u32 child = read_word(dirs + 8);
    if (child != ROMFS_NONE && child + 0x18 <= dir_size && read_word(dirs + child + 0x14) == 0) dir = child;
    /* Each round resolves one folder. For "/a/b.txt" the first finds "a" and leaves path at
       "/b.txt"; the second skips the slash, meets the NUL and stops with path at "b.txt". */
    for (;;) {
        while (*path == '/') ++path;
        usize n = 0;
        while (path[n] != 0 && path[n] != '/') ++n;
        if (path[n] == 0) break;  /* the last piece names the file */
        u32 at = read_word(dirs + dir + 8);
        /* ROMFS_NONE is tested first because 0xFFFFFFFF + 0x18 wraps to 0x17 and could pass the
           bound. */
        while (at != ROMFS_NONE && at + 0x18 <= dir_size) {
            const u32 length = read_word(dirs + at + 0x14);
            if (at + 0x18 + length <= dir_size && name_is(dirs + at + 0x18, length, path, n)) break;
            at = read_word(dirs + at + 4);
        }
        if (at == ROMFS_NONE || at + 0x18 > dir_size) return -1;
        dir = at;
        path += n;
    }
    usize n = text_length(path);
    u32 at = read_word(dirs + dir + 12);
    /* A file entry's fixed part is 32 bytes: next sibling at 4, data offset at 8, size at 16, name
       length at 0x1C. */
    while (at != ROMFS_NONE && at + 0x20 <= file_size) {
        const u32 length = read_word(files + at + 0x1C);
        /* The stored offset counts from the data area, so header word 9 is added: an area at 0x200
           and an entry offset of 0x10 give 0x210. */
        if (at + 0x20 + length <= file_size && name_is(files + at + 0x20, length, path, n)) {
            *offset = read_word(header + 4 * L3_FILE_DATA) + (read_word(files + at + 8) | (u64)read_word(files + at + 12) << 32);
            *size = read_word(files + at + 16) | (u64)read_word(files + at + 20) << 32;
            return 0;
        }
        at = read_word(files + at + 4);
    }
    /* No entry matched; *offset and *size are untouched. */
    return -1;
}
