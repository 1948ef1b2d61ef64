#version 450
// One triangle larger than the viewport: its vertices are (0, 0), (2, 0) and
// (0, 2) in the viewport's units, so the viewport is covered with uv running
// from (0, 0) at its top left to (1, 1) at its bottom right, before the
// picture is turned clockwise by the orientation.

layout(push_constant) uniform Attributes {
    int orientation;  // degrees: 0, 90, 180 or 270
};

layout(location = 0) out vec2 uv;

void main() {
    vec2 position = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    uv = position;
    if (orientation == 90) {
        uv = vec2(uv.y, 1.0 - uv.x);
    } else if (orientation == 180) {
        uv = vec2(1.0 - uv.x, 1.0 - uv.y);
    } else if (orientation == 270) {
        uv = vec2(1.0 - uv.y, uv.x);
    }
    gl_Position = vec4(position * 2.0 - 1.0, 0.0, 1.0);
}
