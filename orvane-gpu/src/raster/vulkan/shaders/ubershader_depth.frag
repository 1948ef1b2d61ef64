#version 450
#extension GL_GOOGLE_include_directive : require
// The ubershader that writes the fragment depth.
#define WRITES_DEPTH
#include "ubershader.glsl"
