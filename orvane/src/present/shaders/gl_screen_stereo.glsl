// The top screen made of both eyes' pictures; follows stereo.glsl.

uniform sampler2D right_eye;
uniform int stereo;    // 1 anaglyph, else interlaced
uniform int swap;      // not 0: the eyes trade places
uniform float height;  // the window's, in pixels

void main() {
    vec3 left = shown(screen, whole, whole);
    vec3 right = shown(right_eye, whole, whole);
    // The window's rows count from the bottom.
    colour = vec4(both_eyes(left, right, stereo, swap, int(height - gl_FragCoord.y)), 1.0);
}
