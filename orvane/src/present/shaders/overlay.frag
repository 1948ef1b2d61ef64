#version 450
// The vertex colour times the texture, both premultiplied by alpha; on an
// sRGB target the colour is decoded first, so the target's encoding gives
// back the colour the menus chose.

layout(push_constant) uniform Target {
    vec2 size;
    uint srgb_target;
};

layout(set = 0, binding = 0) uniform sampler2D picture;

layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 tint;
layout(location = 0) out vec4 colour;

void main() {
    colour = tint * texture(picture, uv);
    if (srgb_target != 0u) {
        vec3 c = colour.rgb;
        colour.rgb = mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThan(c, vec3(0.04045)));
    }
}
