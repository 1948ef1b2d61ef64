#version 330 core
// The menus' meshes in window pixels, (0, 0) at the top-left corner.

uniform vec2 size;  // the window's width and height

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texture_coordinate;
layout(location = 2) in vec4 colour;

out vec2 uv;
out vec4 tint;

void main() {
    uv = texture_coordinate;
    tint = colour;
    gl_Position = vec4(position.x / size.x * 2.0 - 1.0, 1.0 - position.y / size.y * 2.0, 0.0, 1.0);
}
