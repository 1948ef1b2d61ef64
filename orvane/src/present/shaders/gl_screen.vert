#version 330 core
// One triangle larger than the viewport: its vertices are (0, 0), (2, 0) and
// (0, 2) in the viewport's units. The window's rows run upwards, so the
// coordinate is flipped: the viewport's top left shows the picture's first
// row and column, before the picture is turned clockwise by the orientation.

uniform int orientation;  // degrees: 0, 90, 180 or 270

out vec2 uv;

void main() {
    vec2 position = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    uv = vec2(position.x, 1.0 - position.y);
    if (orientation == 90) {
        uv = vec2(uv.y, 1.0 - uv.x);
    } else if (orientation == 180) {
        uv = vec2(1.0 - uv.x, 1.0 - uv.y);
    } else if (orientation == 270) {
        uv = vec2(1.0 - uv.y, uv.x);
    }
    gl_Position = vec4(position * 2.0 - 1.0, 0.0, 1.0);
}
