// The screens as the shell sees them: where each framebuffer lies, the GPU's
// surface for it, its decoding from guest memory, and the picture handed to
// the presenter.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "orvane_core/front_end.h"
#include "orvane_core/machine.h"
#include "orvane_gpu/format.h"

namespace orvane_core {

namespace {

// Where the console's kernel maps the framebuffers it hands out in VRAM.
constexpr std::uint32_t framebuffer_mapping = 0x06000000;
// The range holds addresses framebuffer_mapping up to framebuffer_mapping + 0xA8FFF.
// guest_address_of measures a physical address against this size, so one at offset 0xA9000 already
// falls through to the other windows.
constexpr std::uint32_t framebuffer_mapping_size = 0xA9000;
constexpr std::uint32_t vram_virtual = 0x1F000000;
// Added to a physical VRAM address, this gives its virtual one; in_place_bytes goes the other way
// by subtracting vram_virtual and adding vram_base.
constexpr std::uint32_t vram_mirror_offset = vram_virtual - memory::vram_base;
constexpr std::uint32_t linear_window = 0x10000000;

// No screen needs more than a few hundred KiB (400 columns of 240 RGBA8
// pixels is 375 KiB); a stride asking for more is garbage from the guest and
// gets no surface rather than a copy of that size. Decoding from memory
// reads column by column and needs no such bound.
constexpr std::uint64_t max_surface_bytes = 16 * 1024 * 1024;

// Only the low three bits choose the format, and 5 to 7 are folded onto 4, so the cast to
// ColorFormat stays within 0 to 4. A field of 0x47 has low bits 7 and gives 4.
std::uint32_t format_of_field(std::uint32_t field) { return std::min<std::uint32_t>(field & 7, 4); }

// Turns a physical address into the virtual one the guest would use. The kernel's framebuffer
// mapping is tried first, so a buffer that is reachable both there and through the VRAM window
// gets the mapping's address. An address that fits no window comes back unchanged.
std::uint32_t guest_address_of(const Machine& machine, std::uint32_t physical) {
    if (auto mapping = memory::find_mapping(machine.memory, framebuffer_mapping)) {
        // The mapping found may begin below framebuffer_mapping, so its physical start is moved up
        // by the difference: one that starts 0x1000 lower adds 0x1000.
        std::uint32_t start = mapping->physical + (framebuffer_mapping - mapping->start);
        // Unsigned subtraction does both bounds at once: a physical address below start wraps to a
        // huge offset and fails the comparison.
        if (physical - start < framebuffer_mapping_size) return framebuffer_mapping + (physical - start);
    }
    if (physical >= memory::fcram_base) return physical - memory::fcram_base + machine.kernel.linear_base;
    if (physical - memory::vram_base < memory::vram_size) return physical + vram_mirror_offset;
    return physical;
}

// The physical bytes behind a range of one of the two windows the
// rasterizer may read in place, or null.
const std::uint8_t* in_place_bytes(const Machine& machine, std::uint32_t address, std::uint64_t size) {
    // Below vram_virtual this wraps to a huge 64-bit value, and adding the size could wrap it back
    // into range: 0x10 bytes below the window with a size of 0x20 sums to 0x10. The separate test
    // of address against vram_virtual is what rejects that case.
    std::uint64_t into_vram = std::uint64_t{address} - vram_virtual;
    if (address >= vram_virtual && into_vram + size <= memory::vram_size) {
        return memory::physical_pointer(machine.memory.physical, memory::vram_base + static_cast<std::uint32_t>(into_vram),
                                        size);
    }
    std::uint32_t into_linear = address - machine.kernel.linear_base;
    // The whole range has to fit, not just its first byte. The size is 64 bits wide, so the sum is
    // taken in 64 bits and cannot wrap.
    if (into_linear < linear_window && into_linear + size <= linear_window) {
        return memory::physical_pointer(machine.memory.physical, memory::fcram_base + into_linear, size);
    }
    return nullptr;
}

// The right eye has slot 2 whichever screen is passed; otherwise the enumerator's own value is the
// index into kept_screens.
std::size_t slot_of(Screen screen, bool right_eye) { return right_eye ? 2 : static_cast<std::size_t>(screen); }

// Callers multiply picture sizes by this, so it is held to at least 1 and is 1 when there is no
// rasterizer.
std::uint32_t resolution_scale(const Machine& machine) {
    const HardwareRasterizer* rasterizer = machine.gpu.rasterizer.get();
    return rasterizer != nullptr ? std::max<std::uint32_t>(rasterizer->resolution_scale(), 1) : 1;
}

// Repeats each pixel as a block of scale x scale, with no blending. At scale 2, a 400 x 240
// picture becomes 800 x 480 with rows of 3200 bytes, and the pixel at x 3, y 1 fills bytes 24 to
// 31 of output rows 2 and 3.
std::vector<std::uint8_t> enlarge(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t scale) {
    std::vector<std::uint8_t> out(std::size_t{width} * scale * height * scale * 4);
    std::size_t out_row = std::size_t{width} * scale * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + std::size_t{y} * scale * out_row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* pixel = pixels.data() + (std::size_t{y} * width + x) * 4;
            for (std::uint32_t k = 0; k < scale; ++k) std::memcpy(row + (std::size_t{x} * scale + k) * 4, pixel, 4);
        }
        // The block's first row is complete by now, so k starts at 1 and the other rows are copied
        // from it whole.
        for (std::uint32_t k = 1; k < scale; ++k) std::memcpy(row + k * out_row, row, out_row);
    }
    return out;
}

// Moves the pixels into a const buffer under shared ownership, so the picture can be handed on
// without copying them and nobody changes them through it.
ScreenPicture share(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    return ScreenPicture{std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), width, height};
}

}  // namespace

std::uint32_t screen_width(Screen screen) { return screen == Screen::Top ? 400 : 320; }

// Reads the screen's registers into one description that both the GPU path and decode_screen start
// from. The active field picks the second address of the pair when it is not zero, and right_eye
// picks which pair is used.
FramebufferPlace framebuffer_place(const Machine& machine, Screen screen, bool right_eye) {
    const FramebufferConfig& config = machine.gpu.framebuffers[screen == Screen::Top ? 0 : 1];
    bool second = config.active != 0;
    FramebufferPlace place;
    place.physical = right_eye ? (second ? config.right1 : config.right0) : (second ? config.left1 : config.left0);
    place.width = screen_width(screen);
    place.format = static_cast<std::uint8_t>(format_of_field(config.format));
    place.bytes_per_pixel = orvane_gpu::bytes_per_pixel(static_cast<orvane_gpu::ColorFormat>(place.format));
    // The stride is the byte distance from one column to the next, not between rows. Zero means
    // tightly packed columns: 3 bytes per pixel gives 3 x 240 = 720.
    place.stride = config.stride != 0 ? config.stride : place.bytes_per_pixel * screen_height;
    place.address = guest_address_of(machine, place.physical);
    return place;
}

// Asks the rasterizer for the surface that stands for the framebuffer. The surface is 240 wide and
// as tall as the screen is wide, because each screen column is stored as one row of it. Callers
// compare the result's format with no_surface_format before they rely on it.
ScreenSurface screen_framebuffer(Machine& machine, Screen screen, bool right_eye) {
    FramebufferPlace place = framebuffer_place(machine, screen, right_eye);
    HardwareRasterizer* rasterizer = machine.gpu.rasterizer.get();
    // The rasterizer counts the stride in pixels, so it must divide evenly: 722 bytes at 3 per
    // pixel is refused. It must also cover a full column, or neighbouring columns would overlap.
    bool usable = place.physical != 0 && !machine.gsp_force_black && place.stride % place.bytes_per_pixel == 0 &&
                  place.stride >= place.bytes_per_pixel * screen_height && rasterizer != nullptr &&
                  place.size() <= max_surface_bytes;
    if (!usable) return ScreenSurface{};

    std::uint32_t stride_pixels = place.stride / place.bytes_per_pixel;
    // Guest bytes are passed straight through when the whole range lies in one window, which saves
    // a copy per call.
    if (const std::uint8_t* bytes = in_place_bytes(machine, place.address, place.size())) {
        return rasterizer->screen_surface(place.address, screen_height, place.width, stride_pixels, place.format,
                                          std::span(bytes, place.size()));
    }
    // A range outside both windows, or one that runs past the end of its window, is gathered
    // through the guest's mappings. This buffer dies on return, so the span over it is good only
    // during the call.
    std::vector<std::uint8_t> copy(place.size());
    memory::read_bytes(machine.memory, place.address, copy);
    return rasterizer->screen_surface(place.address, screen_height, place.width, stride_pixels, place.format, copy);
}

// Produces upright RGBA8 rows from the columns in guest memory. The output starts as zeros, alpha
// included, and is returned that way when there is no address or the screen is forced black.
std::vector<std::uint8_t> decode_screen(Machine& machine, Screen screen, bool right_eye) {
    FramebufferPlace place = framebuffer_place(machine, screen, right_eye);
    std::vector<std::uint8_t> out(std::size_t{place.width} * screen_height * 4, 0);
    if (place.physical == 0 || machine.gsp_force_black) return out;

    // The GPU's drawing over the range first. A range running past the top
    // of the address space is written back up to there.
    std::uint64_t size = std::min<std::uint64_t>(place.size(), 0x100000000ull - place.address);
    gpu_write_back(machine, place.address, static_cast<std::uint32_t>(size));

    // Column by column: column x holds its 240 pixels bottom row first at
    // stride x x. Only bytes inside the framebuffer's stride x width count,
    // so a short stride leaves the tail of the last columns black.
    auto format = static_cast<orvane_gpu::ColorFormat>(place.format);
    std::uint32_t bpp = place.bytes_per_pixel;
    std::vector<std::uint8_t> column(std::size_t{bpp} * screen_height);
    for (std::uint32_t x = 0; x < place.width; ++x) {
        std::uint64_t offset = std::uint64_t{place.stride} * x;
        // With 4 bytes per pixel and a stride of 480, the top screen's last column starts at
        // 191520 of 192000, so 480 of its 960 bytes are read. The offset stays below the size,
        // since x is less than the width, and the subtraction cannot wrap.
        std::uint64_t available = std::min<std::uint64_t>(column.size(), place.size() - offset);
        std::span<std::uint8_t> bytes(column.data(), static_cast<std::size_t>(available));
        memory::read_bytes(machine.memory, static_cast<std::uint32_t>(place.address + offset), bytes);
        for (std::uint32_t y = 0; y < screen_height; ++y) {
            // Turns the column over: row 0 is the last pixel stored, at byte 478 when pixels take
            // 2 bytes. In a column cut short it is therefore the upper rows that are skipped.
            std::size_t at = std::size_t{screen_height - 1 - y} * bpp;
            if (at + bpp > bytes.size()) continue;
            std::uint32_t rgba = orvane_gpu::decode_color(format, bytes.subspan(at, bpp));
            std::uint8_t* pixel = out.data() + (std::size_t{y} * place.width + x) * 4;
            // Written low byte first by shifting, so the byte order in the picture does not depend
            // on the host.
            for (int k = 0; k < 4; ++k) pixel[k] = static_cast<std::uint8_t>(rgba >> (8 * k));
        }
    }
    return out;
}

// Prefers a picture made by the GPU and decodes guest memory only when there is none. The GPU is
// asked first for the surface kept by the previous call for this slot, so on that path the picture
// can be one capture behind the framebuffer registers.
ScreenPicture capture_screen(Machine& machine, Screen screen, bool right_eye) {
    std::size_t slot = slot_of(screen, right_eye);
    ScreenSurface d = screen_framebuffer(machine, screen, right_eye);
    std::uint32_t width = screen_width(screen);

    if (d.format != no_surface_format) {
        ScreenSurface previous = machine.kept_screens[slot];
        // Stored before the GPU is asked, so the next call finds this surface even though the
        // picture returned now may come from the older one.
        machine.kept_screens[slot] = d;
        const auto& from_gpu = machine.gpu_calls.screen_picture_from_gpu;
        std::optional<GpuPicture> picture;
        if (from_gpu) {
            picture = from_gpu(machine.gpu, previous.format != no_surface_format ? previous : d);
            // The retry makes sense only when the first request was for the previous surface;
            // otherwise it would ask for the same d again.
            if (!picture && previous.format != no_surface_format) picture = from_gpu(machine.gpu, d);
        }
        if (picture) {
            // The size is set from the upright screen and not from the surface, whose sides are
            // swapped. A scale of 2 makes the top screen 800 x 480.
            std::uint32_t scale = std::max<std::uint32_t>(picture->scale, 1);
            picture->picture.width = width * scale;
            picture->picture.height = screen_height * scale;
            return picture->picture;
        }
    }

    // Forgetting the kept surface stops a later call from showing a frame from before this
    // fallback; the next one that gets a surface starts from that surface.
    machine.kept_screens[slot] = ScreenSurface{};
    std::vector<std::uint8_t> pixels = decode_screen(machine, screen, right_eye);
    std::uint32_t scale = resolution_scale(machine);
    if (scale != 1) pixels = enlarge(pixels, width, screen_height, scale);
    return share(std::move(pixels), width * scale, screen_height * scale);
}

// Locates the top screen's right-eye picture on the GPU. An empty result covers a screen not in
// stereo, no right-eye address, and a rasterizer that is absent or does not show screens itself.
std::optional<GpuScreen> current_screen_picture(Machine& machine) {
    const FramebufferConfig& top = machine.gpu.framebuffers[0];
    // Bit 5 must be set and bit 6 clear: 0x20 passes, 0x60 does not.
    bool stereo = (top.format & (1u << 5)) != 0 && (top.format & (1u << 6)) == 0;
    std::uint32_t right = top.active != 0 ? top.right1 : top.right0;
    const HardwareRasterizer* rasterizer = machine.gpu.rasterizer.get();
    if (!stereo || right == 0 || rasterizer == nullptr || !rasterizer->shows_screens()) return std::nullopt;

    ScreenSurface d = screen_framebuffer(machine, Screen::Top, true);
    // An in-between picture is preferred while interpolating; if none is found, control falls
    // through to the surface's ordinary location.
    if (d.format != no_surface_format && machine.interpolate_now && machine.gpu_calls.locate_screen_in_between) {
        if (auto found = machine.gpu_calls.locate_screen_in_between(machine.gpu, d)) return found;
    }
    if (!machine.gpu_calls.locate_screen) return std::nullopt;
    return machine.gpu_calls.locate_screen(machine.gpu, d);
}

}  // namespace orvane_core
