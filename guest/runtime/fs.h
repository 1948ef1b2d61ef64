/* fs:USER and FSFile requests, and a small RomFS level-3 lookup. Each call
   gives the result of the request, else the reply's. */
#ifndef ORVANE_GUEST_FS_H
#define ORVANE_GUEST_FS_H

#include "runtime.h"

enum {
    FS_PATH_EMPTY = 1,
    FS_PATH_BINARY = 2,
    FS_PATH_ASCII = 3,
    FS_ARCHIVE_ROMFS = 3,
    FS_ARCHIVE_SAVE_DATA = 4,
    FS_OPEN_READ = 1,
    FS_OPEN_WRITE = 2,
    FS_OPEN_CREATE = 4,
};

/* What fs:USER answers for save data that was never formatted. */
#define FS_RESULT_NOT_FORMATTED ((s32)0xC8A04554)

typedef struct {
    u32 type;
    u32 size;  /* bytes, a text's NUL included */
    const void* data;
} FsPath;

s32 fs_user_initialize(u32 fs);
s32 fs_user_open_file_directly(u32 fs, u32* file, u32 archive_id, const FsPath* archive, const FsPath* path,
                               u32 flags);
s32 fs_user_open_archive(u32 fs, u64* archive, u32 archive_id, const FsPath* path);
s32 fs_user_close_archive(u32 fs, u64 archive);
s32 fs_user_format_save_data(u32 fs, u32 blocks, u32 directories, u32 files);
s32 fs_user_create_file(u32 fs, u64 archive, const FsPath* path, u64 size);
s32 fs_user_open_file(u32 fs, u32* file, u64 archive, const FsPath* path, u32 flags);

s32 fs_file_read(u32 file, u64 offset, void* buffer, u32 size, u32* read);
s32 fs_file_write(u32 file, u64 offset, const void* buffer, u32 size, u32* written);
/* Closes the file and its handle. */
s32 fs_file_close(u32 file);

/* Finds a file of a RomFS opened as a file (level 3 at offset 0) by its
   "/"-separated ASCII path; its data offset and size. 0 when found. */
s32 romfs_find(u32 romfs, const char* path, u64* offset, u64* size);

#endif
