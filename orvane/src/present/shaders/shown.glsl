// The colour of one window pixel of a screen picture: the point `uv` of the
// screen is sampled at area.xy + uv * area.zw, clamped into `bounds`. At its
// own size or larger the picture is filtered by `mode` (0 bilinear, 1 the
// nearest pixel, 2 sharp pixels with one window pixel of smoothing at their
// edges); shrunk, up to 4 x 4 taps spread over the window pixel are averaged.
// Needs `uv` and `mode` declared before it.

vec3 shown(sampler2D image, vec4 area, vec4 bounds) {
    vec2 at = area.xy + uv * area.zw;
    vec2 size = vec2(textureSize(image, 0));
    vec2 covered = fwidth(at) * size;  // image pixels one window pixel spans
    // The images have one level, so every sample reads level 0.
    if (max(covered.x, covered.y) <= 1.001) {
        vec2 texel = at * size;
        if (mode == 1) {
            at = (floor(texel) + 0.5) / size;
        } else if (mode == 2) {
            vec2 scale = 1.0 / max(covered, vec2(0.000001));
            vec2 centred = texel - 0.5;
            vec2 blend = clamp((fract(centred) - 0.5) * scale + 0.5, 0.0, 1.0);
            at = (floor(centred) + 0.5 + blend) / size;
        }
        return textureLod(image, clamp(at, bounds.xy, bounds.zw), 0.0).rgb;
    }
    ivec2 taps = clamp(ivec2(ceil(covered)), ivec2(1), ivec2(4));
    vec3 sum = vec3(0.0);
    for (int y = 0; y < taps.y; ++y) {
        for (int x = 0; x < taps.x; ++x) {
            vec2 offset = ((vec2(x, y) + 0.5) / vec2(taps) - 0.5) * covered / size;
            sum += textureLod(image, clamp(at + offset, bounds.xy, bounds.zw), 0.0).rgb;
        }
    }
    return sum / float(taps.x * taps.y);
}
