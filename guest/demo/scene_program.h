/* The demo scene's vertex program: the position (v0), the colour (v1) and
   the texture coordinate (v2) passed through to o0, o1 and o2. Each word
   stands beside its listing; a host test decodes the words and compares them
   with the listings, so a wrongly encoded word fails there and not as a black
   screen.

   Included by the guest and by host tests: plain C, `unsigned int` being 32
   bits on both. */
#ifndef DEMO_SCENE_PROGRAM_H
#define DEMO_SCENE_PROGRAM_H

/* X(word, listing) for each program word, from address 0. */
#define DEMO_SCENE_PROGRAM(X)                  \
    X(0x4C000000u, "mov o0.xyzw, v0.xyzw")     \
    X(0x4C201000u, "mov o1.xyzw, v1.xyzw")     \
    X(0x4C402000u, "mov o2.xyzw, v2.xyzw")     \
    X(0x88000000u, "end")

/* X(word, listing) for each operand descriptor, from 0. */
#define DEMO_SCENE_DESCRIPTORS(X) \
    X(0x0D86C36Fu, "mask xyzw, src1 xyzw, src2 xyzw, src3 xyzw")

#define DEMO_SCENE_WORD(word, listing) word,
static const unsigned int demo_scene_program[] = {DEMO_SCENE_PROGRAM(DEMO_SCENE_WORD)};
static const unsigned int demo_scene_descriptors[] = {DEMO_SCENE_DESCRIPTORS(DEMO_SCENE_WORD)};
#undef DEMO_SCENE_WORD

#endif
