// The top screen's colour made of both eyes' colours: `stereo` 1 gives a red
// and cyan anaglyph (Dubois' matrices), anything else interlaced rows, the
// left eye on even window rows counted from the top; `swap` not 0 trades
// the eyes first.

vec3 both_eyes(vec3 left, vec3 right, int stereo, int swap, int row) {
    if (swap != 0) {
        vec3 held = left;
        left = right;
        right = held;
    }
    if (stereo == 1) {
        vec3 red = vec3(dot(left, vec3(0.437, 0.449, 0.164)), dot(left, vec3(-0.062, -0.062, -0.024)),
                        dot(left, vec3(-0.048, -0.050, -0.017)));
        vec3 cyan = vec3(dot(right, vec3(-0.011, -0.032, -0.007)), dot(right, vec3(0.377, 0.761, 0.009)),
                         dot(right, vec3(-0.026, -0.093, 1.234)));
        return clamp(red + cyan, 0.0, 1.0);
    }
    return (row & 1) == 0 ? left : right;
}
