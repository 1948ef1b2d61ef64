#version 450
// The menus' meshes in window pixels, (0, 0) at the top-left corner.

layout(push_constant) uniform Target {
    vec2 size;  // the framebuffer's width and height
    uint srgb_target;
};

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texture_coordinate;
layout(location = 2) in vec4 colour;

layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 tint;

void main() {
    uv = texture_coordinate;
    tint = colour;
    gl_Position = vec4(position / size * 2.0 - 1.0, 0.0, 1.0);
}
