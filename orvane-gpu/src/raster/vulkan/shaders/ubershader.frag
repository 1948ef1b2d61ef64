#version 450
#extension GL_GOOGLE_include_directive : require
// The ubershader that leaves the depth to the rasterizer.
#include "ubershader.glsl"
