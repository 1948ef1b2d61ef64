#pragma once
// A window's pixels as the X server holds them, for comparing what a
// presenter showed; the X11 headers stay in window_pixels.cpp.
#include "testkit/golden.h"

struct SDL_Window;

testkit::Picture window_pixels(SDL_Window* window);
