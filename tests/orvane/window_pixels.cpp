/*
 * Copies an X11 window's pixels into a picture of packed RGBA rows, with SDL giving the handles
 * and size and Xlib the image. Without an X11 window the picture is empty; if the copy fails it
 * has its size but no pixels.
 */
#include "window_pixels.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

testkit::Picture window_pixels(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL reads this version before filling in the handles.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return {};
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    XImage* image = XGetImage(info.info.x11.display, info.info.x11.window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    testkit::Picture picture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    if (image == nullptr) return picture;
    picture.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            std::uint8_t* at = picture.rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
            // The shifts fit eight-bit channels with red on top: 0x123456 gives 0x12, 0x34, 0x56.
            at[0] = static_cast<std::uint8_t>((pixel & image->red_mask) >> 16);
            at[1] = static_cast<std::uint8_t>((pixel & image->green_mask) >> 8);
            at[2] = static_cast<std::uint8_t>(pixel & image->blue_mask);
            at[3] = 255;
        }
    }
    XDestroyImage(image);
    return picture;
}

