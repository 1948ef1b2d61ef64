/* The demo's scene, drawn through gsp::Gpu once a pass: the colour and
   depth buffers cleared by two memory fills, one command list with five
   draws, a display transfer into the top screen's framebuffer, all three
   queued and run by one trigger; then the framebuffer is published and the
   pass sleeps one frame.

   The top screen is 400 x 240; the console keeps it turned, so the colour
   buffer is 240 pixels wide and 400 high and a screen point (sx, sy), y
   downwards, lies at clip x = 1 - sy / 120, clip y = 1 - sx / 200. Depth is
   -z (scale -1, offset 0) against a buffer filled with the farthest depth.

   What is drawn, in screen pixels:
   - a Gouraud strip (24, 24) red, (184, 24) green, (24, 216) blue,
     (184, 216) white;
   - an orange triangle (216, 40), (360, 64), (240, 200) at depth 0.25,
     then a cyan one (256, 24), (384, 200), (224, 216) at depth 0.75, both
     tested Less: where they overlap the orange one, drawn first, stays;
   - a white triangle at alpha 0.5, (120, 150), (216, 232), (96, 232),
     blended Add with SourceAlpha and OneMinusSourceAlpha;
   - a quad (296, 212) to (360, 236) textured with an 8 x 8 Rgb565
     checkerboard in VRAM (red and blue squares of 4 x 4 texels), sampled
     bilinear with repeat: 4 pixels a texel, the board twice across;
   over the background colour (0x20, 0x30, 0x50). */
#include "gsp.h"
#include "runtime.h"
#include "scene_program.h"

#define WIDTH 240u  /* the colour buffer's, the screen's height */
#define HEIGHT 400u /* the screen's width */

#define COLOR_BUFFER GSP_VRAM_VIRTUAL
#define DEPTH_BUFFER (GSP_VRAM_VIRTUAL + 0x60000u)
#define TEXTURE (GSP_VRAM_VIRTUAL + 0xC0000u)
#define RED_565 0xF800u
#define BLUE_565 0x001Fu

/* Linear memory: the framebuffer (400 columns of 240 Rgb8 pixels), the
   vertices and the command list. */
#define LINEAR_SIZE 0x50000u
#define FRAMEBUFFER_OFFSET 0u
#define VERTICES_OFFSET 0x47000u
#define LIST_OFFSET 0x48000u
#define LIST_WORDS 1024u

#define BACKGROUND 0x203050FFu /* bytes A, B, G, R: (0x20, 0x30, 0x50, 0xFF) */
#define FARTHEST 0x00FFFFFFu   /* depth 1.0, stencil 0 */

/* PICA 24-bit floats. */
#define F24_120 0x45E000u
#define F24_200 0x469000u
#define F24_MINUS_ONE 0xBF0000u

typedef struct {
    float x, y, z;
    float r, g, b, a;
    float u, v; /* texture coordinate: 0, 0 where nothing samples */
} Vertex;

#define AT(sx, sy, z) 1.0f - (sy) / 120.0f, 1.0f - (sx) / 200.0f, z

static const Vertex scene_vertices[] = {
    /* the strip */
    {AT(24, 24, -0.5f), 1, 0, 0, 1, 0, 0},
    {AT(184, 24, -0.5f), 0, 1, 0, 1, 0, 0},
    {AT(24, 216, -0.5f), 0, 0, 1, 1, 0, 0},
    {AT(184, 216, -0.5f), 1, 1, 1, 1, 0, 0},
    /* the nearer triangle */
    {AT(216, 40, -0.25f), 1, 0.5f, 0, 1, 0, 0},
    {AT(360, 64, -0.25f), 1, 0.5f, 0, 1, 0, 0},
    {AT(240, 200, -0.25f), 1, 0.5f, 0, 1, 0, 0},
    /* the farther triangle */
    {AT(256, 24, -0.75f), 0, 0.75f, 1, 1, 0, 0},
    {AT(384, 200, -0.75f), 0, 0.75f, 1, 1, 0, 0},
    {AT(224, 216, -0.75f), 0, 0.75f, 1, 1, 0, 0},
    /* the blended triangle */
    {AT(120, 150, -0.5f), 1, 1, 1, 0.5f, 0, 0},
    {AT(216, 232, -0.5f), 1, 1, 1, 0.5f, 0, 0},
    {AT(96, 232, -0.5f), 1, 1, 1, 0.5f, 0, 0},
    /* the textured quad: u along the screen's x, v falling along its y */
    {AT(296, 212, -0.5f), 1, 1, 1, 1, 0, 1},
    {AT(360, 212, -0.5f), 1, 1, 1, 1, 2, 1},
    {AT(296, 236, -0.5f), 1, 1, 1, 1, 0, 0.25f},
    {AT(360, 236, -0.5f), 1, 1, 1, 1, 2, 0.25f},
};

enum { STRIP = 0, NEARER = 4, FARTHER = 7, BLENDED = 10, TEXTURED = 13 };

static void write_all(Gsp* gsp, PicaList* list, u32 reg, const u32* values, u32 count) {
    pica_command(gsp, list, reg, 0xF, values, count, 1);
}

static void draw(Gsp* gsp, PicaList* list, u32 topology, u32 first, u32 count) {
    pica_write(gsp, list, 0x25E, topology << 8);
    pica_write(gsp, list, 0x22A, first);
    pica_write(gsp, list, 0x228, count);
    pica_write(gsp, list, 0x22E, 1);
}

static u32 build_list(Gsp* gsp, PicaList* list) {
    /* The vertex program, its descriptors, inputs and outputs. */
    pica_write(gsp, list, 0x229, 0); /* no geometry program */
    pica_write(gsp, list, 0x2B0, 0x7FFF0000);
    pica_write(gsp, list, 0x2BA, 0x7FFF0000); /* entry 0 */
    pica_write(gsp, list, 0x2CB, 0);
    pica_command(gsp, list, 0x2CC, 0xF, demo_scene_program, sizeof demo_scene_program / 4, 0);
    pica_write(gsp, list, 0x2D5, 0);
    pica_command(gsp, list, 0x2D6, 0xF, demo_scene_descriptors, sizeof demo_scene_descriptors / 4, 0);
    pica_write(gsp, list, 0x2B9, 0xA0000002); /* three inputs */
    pica_write(gsp, list, 0x242, 2);
    pica_write(gsp, list, 0x2BB, 0x210); /* attribute n to vn */
    pica_write(gsp, list, 0x2BC, 0);
    pica_write(gsp, list, 0x2BD, 0x7); /* o0, o1, o2 */
    static const u32 outputs[4] = {3, 0x03020100, 0x0B0A0908, 0x1F1F0D0C}; /* position, colour, texture 0 */
    write_all(gsp, list, 0x04F, outputs, 4);

    /* The colour and depth buffers. */
    pica_write(gsp, list, 0x117, 0x00000002); /* Rgba8 */
    pica_write(gsp, list, 0x116, 3);          /* 24-bit depth, 8-bit stencil */
    pica_write(gsp, list, 0x11D, gsp_physical(gsp, COLOR_BUFFER) >> 3);
    pica_write(gsp, list, 0x11C, gsp_physical(gsp, DEPTH_BUFFER) >> 3);
    pica_write(gsp, list, 0x11E, WIDTH | (HEIGHT - 1) << 12 | 1u << 24);
    const u32 access[4] = {0xF, 0xF, 0x3, 0x3}; /* colour read, write; depth read, write */
    write_all(gsp, list, 0x112, access, 4);

    /* Viewport, no culling, the depth map. */
    pica_write(gsp, list, 0x041, F24_120);
    pica_write(gsp, list, 0x043, F24_200);
    pica_write(gsp, list, 0x068, 0);
    pica_write(gsp, list, 0x040, 0);
    pica_write(gsp, list, 0x04D, F24_MINUS_ONE);
    pica_write(gsp, list, 0x04E, 0);
    pica_write(gsp, list, 0x06D, 1);

    /* No textures, no logic operation, no alpha or stencil test. */
    pica_write(gsp, list, 0x080, 0);
    pica_write(gsp, list, 0x100, 0);
    pica_write(gsp, list, 0x102, 3);
    const u32 tests[3] = {0, 0, 0};
    write_all(gsp, list, 0x104, tests, 3);

    /* Combiner stage 0 replaces with the primary colour; the others pass
       the previous stage on. */
    static const u32 replace[5] = {0, 0, 0, 0, 0};
    static const u32 previous[5] = {0x000F000F, 0, 0, 0, 0};
    static const u32 later_stages[5] = {0xC8, 0xD0, 0xD8, 0xF0, 0xF8};
    write_all(gsp, list, 0xC0, replace, 5);
    for (u32 i = 0; i < 5; ++i) write_all(gsp, list, later_stages[i], previous, 5);
    pica_write(gsp, list, 0x0E0, 0);

    /* One attribute buffer: position (three floats), colour (four),
       texture coordinate (two). */
    pica_write(gsp, list, 0x200, gsp_physical(gsp, gsp->linear + VERTICES_OFFSET) >> 3);
    pica_write(gsp, list, 0x201, 0x7FB);
    pica_write(gsp, list, 0x202, 0x20000000);
    const u32 buffer[3] = {0, 0x210, 3u << 28 | (u32)sizeof(Vertex) << 16};
    write_all(gsp, list, 0x203, buffer, 3);

    pica_write(gsp, list, 0x107, 0x0F00); /* colour writes only */
    draw(gsp, list, 1, STRIP, 4);
    pica_write(gsp, list, 0x107, 0x1F41); /* depth test Less, depth writes */
    draw(gsp, list, 0, NEARER, 3);
    draw(gsp, list, 0, FARTHER, 3);
    pica_write(gsp, list, 0x107, 0x0F00);
    pica_write(gsp, list, 0x100, 1u << 8);
    pica_write(gsp, list, 0x101, 0x76760000);
    draw(gsp, list, 0, BLENDED, 3);

    /* Texture unit 0: the checkerboard, 8 x 8 Rgb565, both filters linear,
       repeat on s and t; combiner stage 0 replaces with its colour. */
    pica_write(gsp, list, 0x100, 0);
    const u32 unit0[5] = {0, 8u << 16 | 8u, 1u << 1 | 1u << 2 | 2u << 12 | 2u << 8, 0, gsp_physical(gsp, TEXTURE) >> 3};
    write_all(gsp, list, 0x081, unit0, 5);
    pica_write(gsp, list, 0x08E, 3); /* Rgb565 */
    pica_write(gsp, list, 0x080, 1);
    static const u32 textured[5] = {0x00030003, 0, 0, 0, 0};
    write_all(gsp, list, 0xC0, textured, 5);
    draw(gsp, list, 1, TEXTURED, 4);
    return pica_finish(gsp, list);
}

/* Set by main once the HID block is mapped at 0x10000000. */
u32 demo_hid_mapped;
/* .bss: every pass folds the newest pad entry's buttons and circle pad into
   it, so what the player presses changes what the demo computes; the value
   is printed whenever the pad changes. */
u32 demo_input;
static u32 last_pad;

static void fold_input(void) {
    if (!demo_hid_mapped) return;
    const volatile u32* shared = (const volatile u32*)0x10000000;
    u32 entry = (0x28 + 16 * (shared[0x10 / 4] & 7)) / 4;
    u32 pad = shared[entry] ^ shared[entry + 3] * 17u;
    demo_input = demo_input * 31u + pad;
    if (pad != last_pad) print_hex("demo: input ", demo_input);
    last_pad = pad;
}

void demo_scene(void) {
    static Gsp gsp;
    gsp_open(&gsp, "demo", LINEAR_SIZE);
    u32 framebuffer = gsp.linear + FRAMEBUFFER_OFFSET;
    memcpy((void*)(gsp.linear + VERTICES_OFFSET), scene_vertices, sizeof scene_vertices);
    gsp_write_checkerboard(TEXTURE, RED_565, BLUE_565);
    PicaList list = {(u32*)(gsp.linear + LIST_OFFSET), 0, LIST_WORDS};
    u32 list_size = build_list(&gsp, &list);
    const u32 dimensions = WIDTH | HEIGHT << 16;

    for (;;) {
        gsp_queue_memory_fill(&gsp, COLOR_BUFFER, COLOR_BUFFER + WIDTH * HEIGHT * 4, BACKGROUND, 2, DEPTH_BUFFER,
                              DEPTH_BUFFER + WIDTH * HEIGHT * 4, FARTHEST, 2);
        gsp_queue_command_list(&gsp, (u32)list.words, list_size);
        /* Tiled Rgba8 to linear Rgb8. */
        gsp_queue_display_transfer(&gsp, COLOR_BUFFER, framebuffer, dimensions, dimensions, 1u << 12);
        gsp_trigger(&gsp);
        gsp_wait(&gsp, GSP_INTERRUPT_TRANSFER);
        gsp_set_framebuffer(&gsp, GSP_SCREEN_TOP, framebuffer, framebuffer, WIDTH * 3, 1);
        fold_input();
        svc_sleep_thread(16713680); /* one frame of the console */
    }
}
