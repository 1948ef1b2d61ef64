#version 330 core
// The vertex colour times the texture, both premultiplied by alpha.

uniform sampler2D image;

in vec2 uv;
in vec4 tint;
out vec4 colour;

void main() {
    colour = tint * texture(image, uv);
}
