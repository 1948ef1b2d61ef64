#version 330 core
// What both screen programs start with; the filtering of shown.glsl follows.
// The whole picture is shown: no crop.

in vec2 uv;
out vec4 colour;

uniform sampler2D screen;
uniform int mode;  // 0 smooth, 1 pixels, 2 sharp

const vec4 whole = vec4(0.0, 0.0, 1.0, 1.0);
