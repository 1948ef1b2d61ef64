// One screen picture, opaque.

void main() {
    colour = vec4(shown(screen, whole, whole), 1.0);
}
