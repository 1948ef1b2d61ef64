/* The GPU as a test title reaches it: a gsp::Gpu session, the GSP shared
   memory block with its interrupt relay, a piece of linear memory for
   command lists, vertices and framebuffers, PICA command-list words, the GX
   command queue and the screens' framebuffer information.

   Every step checks its answer; a failed one prints "<program>: gsp <step>
   failed 0x..." and ends the program through ExitProcess, so a missing
   service shows in the log instead of as a hang. */
#ifndef ORVANE_GUEST_GSP_H
#define ORVANE_GUEST_GSP_H

#include "runtime.h"

/* Where the GSP block is mapped. */
#define GSP_SHARED_ADDRESS 0x10100000u

/* VRAM as the title addresses it, and as the GPU does. */
#define GSP_VRAM_VIRTUAL 0x1F000000u
#define GSP_VRAM_PHYSICAL 0x18000000u

enum {
    GSP_INTERRUPT_FILL0 = 0,
    GSP_INTERRUPT_FILL1 = 1,
    GSP_INTERRUPT_VBLANK_TOP = 2,
    GSP_INTERRUPT_VBLANK_BOTTOM = 3,
    GSP_INTERRUPT_TRANSFER = 4,
    GSP_INTERRUPT_COMMAND_LIST = 5,
    GSP_INTERRUPT_DMA = 6,
};

enum {
    GSP_SCREEN_TOP = 0,
    GSP_SCREEN_BOTTOM = 1,
};

typedef struct {
    const char* program;  /* the failure lines' first word */
    u32 session;
    u32 event;
    volatile u8* shared;
    u32 linear;       /* virtual address of the linear memory taken */
    u32 linear_size;
    u32 linear_base;  /* virtual address of FCRAM's start (physical 0x20000000) */
    u32 seen;         /* bit n: interrupt n arrived and was not waited for yet */
} Gsp;

/* Connects to "gsp::Gpu" through "srv:", takes `linear_size` bytes of linear
   memory, creates the relay event, registers the relay and maps the block. */
void gsp_open(Gsp* gsp, const char* program, u32 linear_size);

/* The physical address the GPU sees for a VRAM or linear-memory address. */
u32 gsp_physical(const Gsp* gsp, u32 address);

/* A PICA command list being written. */
typedef struct {
    u32* words;
    u32 count;
    u32 capacity;
} PicaList;

/* One command: `count` (1 to 256) values for `reg` under the byte-enable
   `mask`; with `consecutive` value n goes to reg + n, else all to reg. */
void pica_command(Gsp* gsp, PicaList* list, u32 reg, u32 mask, const u32* values, u32 count, int consecutive);
/* One whole-word write. */
void pica_write(Gsp* gsp, PicaList* list, u32 reg, u32 value);
/* Pads the list to a multiple of 16 bytes; its size in bytes. */
u32 pica_finish(Gsp* gsp, PicaList* list);

/* GX commands, queued in the shared block; they run at gsp_trigger. */
void gsp_queue_command_list(Gsp* gsp, u32 address, u32 size);
/* Two fills of [start, end) with the value; width 0 16-bit, 1 24-bit, 2 32-bit. */
void gsp_queue_memory_fill(Gsp* gsp, u32 start0, u32 end0, u32 value0, u32 width0, u32 start1, u32 end1, u32 value1,
                           u32 width1);
void gsp_queue_display_transfer(Gsp* gsp, u32 input, u32 output, u32 input_dimensions, u32 output_dimensions,
                                u32 flags);
/* Runs the queued commands (TriggerCmdReqQueue). */
void gsp_trigger(Gsp* gsp);

/* Writes an 8 x 8 Rgb565 texture at `address` (VRAM or linear memory as the
   title sees it), texels in the tiled order the GPU reads: a checkerboard of
   4 x 4 squares, colour `a` where the first row in memory starts. */
void gsp_write_checkerboard(u32 address, u16 a, u16 b);

/* Publishes a screen's framebuffer, shown from the next vertical blank. */
void gsp_set_framebuffer(Gsp* gsp, u32 screen, u32 left, u32 right, u32 stride, u32 format);

/* Waits for the relay event until `interrupt` has arrived, taking every id
   out of the relay ring on the way. */
void gsp_wait(Gsp* gsp, u32 interrupt);

#endif
