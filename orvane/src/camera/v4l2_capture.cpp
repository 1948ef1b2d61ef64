// The computer's cameras through libv4l2: "/dev/video{index}", its formats
// from VIDIOC_ENUM_FMT, ENUM_FRAMESIZES and ENUM_FRAMEINTERVALS, memory-mapped
// buffers, and frames waited for with poll, then dequeued and queued again.
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "orvane/camera/capture.h"

namespace orvane::camera {
namespace {

// What one camera may report, at most: a driver listing more is cut short.
constexpr std::uint32_t max_enumerated = 64;
// Bounds the whole list, where the limit above bounds one enumeration. Six raw formats with 64
// sizes and 64 rates each would make 24576 entries; list_formats stops at 1024 and returns what it
// has.
constexpr std::size_t max_formats = 1024;
// What start_stream asks for. The driver may grant another number, so the count it writes back is
// what gets mapped, up to this many.
constexpr std::uint32_t buffer_count = 4;

// A plain record with no destructor: unmap_buffers must release it. MAP_FAILED marks a buffer
// without a mapping, since that, not null, is what a failed mmap returns.
struct MappedBuffer {
    void* start = MAP_FAILED;
    std::size_t length = 0;
};

// What a CameraHandle points to. open_camera hands it out as a raw pointer and close_camera takes
// it back; destroying it does not close fd, so each way out has to do that itself.
struct V4l2Camera {
    int fd = -1;
    std::string path;
    std::vector<RawFormat> offered;
    // Filled in index order from 0, so the index the driver gives with a dequeued buffer is also
    // the position here.
    std::vector<MappedBuffer> buffers;
    // True from a successful VIDIOC_STREAMON until stop_stream, which uses it to make a second
    // stop do nothing.
    bool streaming = false;
    v4l2_pix_format pix{};            // what the stream delivers, read when it starts
    std::vector<std::uint8_t> frame;  // the last frame, rows packed
};

V4l2Camera& camera_of(CameraHandle handle) { return *static_cast<V4l2Camera*>(handle); }

// Repeats a request that a signal interrupted, so callers see -1 only for a real failure. errno
// then still holds the reason.
int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = v4l2_ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

// Reads errno, so it has to run before another call can overwrite it. In the messages below it is
// evaluated while the text is built, which is before fail closes or unmaps anything.
std::string cause() { return std::strerror(errno); }

// Two codes lead to Mjpeg, so the way back is not unique; pixel_format_for therefore asks the
// camera which code it lists. Nothing is returned for a format the conversions have no name for.
std::optional<RawFormat> raw_of(std::uint32_t pixel_format) {
    switch (pixel_format) {
        case V4L2_PIX_FMT_YUYV: return RawFormat::Yuyv;
        case V4L2_PIX_FMT_NV12: return RawFormat::Nv12;
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG: return RawFormat::Mjpeg;
        case V4L2_PIX_FMT_RGB24: return RawFormat::Rgb24;
        case V4L2_PIX_FMT_BGR24: return RawFormat::Bgr24;
        case V4L2_PIX_FMT_GREY: return RawFormat::Grey;
        default: return std::nullopt;
    }
}

std::string fourcc_text(std::uint32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x56595559 gives 59, 55, 59, 56 in hex,
        // which reads "YUYV". Bytes outside printable ASCII become '?', so the text can go into a
        // message.
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

bool offered(const V4l2Camera& camera, RawFormat raw) {
    return std::find(camera.offered.begin(), camera.offered.end(), raw) != camera.offered.end();
}

// The camera's pixel formats the user takes, in the driver's order, each raw
// format once.
std::vector<std::pair<std::uint32_t, RawFormat>> pixel_formats(const V4l2Camera& camera) {
    std::vector<std::pair<std::uint32_t, RawFormat>> found;
    for (std::uint32_t index = 0; index < max_enumerated; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The driver marks the end of its list by refusing the next index. Any other failure also
        // ends the loop, and what was found so far is kept.
        if (xioctl(camera.fd, VIDIOC_ENUM_FMT, &description) != 0) break;
        auto raw = raw_of(description.pixelformat);
        if (!raw || !offered(camera, *raw)) continue;
        auto same = [&](const auto& entry) { return entry.second == *raw; };
        // The first code listed for a raw format wins: a camera listing MJPEG and then JPEG gives
        // one Mjpeg entry, with the MJPEG code.
        if (std::none_of(found.begin(), found.end(), same)) found.emplace_back(description.pixelformat, *raw);
    }
    return found;
}

// Prefers the code the camera lists, so one that has only JPEG is asked for JPEG and not MJPEG.
// The fixed table below serves formats it did not list, and leaves the refusal to the driver.
std::uint32_t pixel_format_for(const V4l2Camera& camera, RawFormat raw) {
    for (auto [code, format] : pixel_formats(camera)) {
        if (format == raw) return code;
    }
    switch (raw) {
        case RawFormat::Yuyv: return V4L2_PIX_FMT_YUYV;
        case RawFormat::Nv12: return V4L2_PIX_FMT_NV12;
        case RawFormat::Mjpeg: return V4L2_PIX_FMT_MJPEG;
        case RawFormat::Rgb24: return V4L2_PIX_FMT_RGB24;
        case RawFormat::Bgr24: return V4L2_PIX_FMT_BGR24;
        case RawFormat::Grey: return V4L2_PIX_FMT_GREY;
    }
    return V4L2_PIX_FMT_YUYV;
}

std::uint32_t fps_of(const v4l2_fract& interval) {
    if (interval.numerator == 0) return 0;
    return static_cast<std::uint32_t>(
        std::lround(static_cast<double>(interval.denominator) / static_cast<double>(interval.numerator)));
}

std::vector<std::uint32_t> frame_rates(const V4l2Camera& camera, std::uint32_t code, std::uint32_t width,
                                       std::uint32_t height) {
    std::vector<std::uint32_t> rates;
    for (std::uint32_t index = 0; index < max_enumerated; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = code;
        interval.width = width;
        interval.height = height;
        if (xioctl(camera.fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            rates.push_back(fps_of(interval.discrete));
            continue;
        }
        // A range: its fastest rate, and 30 when it lies inside.
        const std::uint32_t fastest = fps_of(interval.stepwise.min);
        // The range is one of intervals, so the shortest is the fastest rate. From 1/60 to 1/5 of
        // a second gives 60 and 5, and the list gets 60 and 30. A range whose fastest rate is 30
        // fails the strict comparison and lists it once.
        const std::uint32_t slowest = fps_of(interval.stepwise.max);
        rates.push_back(fastest);
        if (slowest <= 30 && 30 < fastest) rates.push_back(30);
        break;
    }
    // One entry must remain, or list_formats would drop the size altogether. set_format takes 0 as
    // leaving the rate alone.
    if (rates.empty()) rates.push_back(0);  // not said
    return rates;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> frame_sizes(const V4l2Camera& camera, std::uint32_t code) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (std::uint32_t index = 0; index < max_enumerated; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = code;
        if (xioctl(camera.fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            sizes.emplace_back(size.discrete.width, size.discrete.height);
            continue;
        }
        // A range: its largest size, and 640 x 480 when it lies inside.
        const v4l2_frmsize_stepwise& range = size.stepwise;
        sizes.emplace_back(range.max_width, range.max_height);
        // From 160x120 to 1920x1080 gives 1920x1080 and 640x480. The strict upper bounds keep a
        // range that ends at 640x480 from listing it twice.
        if (range.min_width <= 640 && 640 < range.max_width && range.min_height <= 480 && 480 < range.max_height) {
            sizes.emplace_back(640, 480);
        }
        break;
    }
    return sizes;
}

// Asks the driver each time instead of remembering what was set, since the driver may have
// adjusted it.
std::expected<v4l2_format, std::string> current(const V4l2Camera& camera) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(camera.fd, VIDIOC_G_FMT, &format) != 0) {
        return std::unexpected(fmt::format("could not read the format of {}, {}", camera.path, cause()));
    }
    return format;
}

// Also serves a start that failed halfway, when only some buffers are mapped. Mappings go first
// because a driver may refuse to free buffers still in use; a request for zero buffers then frees
// the driver's side.
void unmap_buffers(V4l2Camera& camera) {
    for (MappedBuffer& buffer : camera.buffers) {
        if (buffer.start != MAP_FAILED) v4l2_munmap(buffer.start, buffer.length);
    }
    camera.buffers.clear();
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    (void)xioctl(camera.fd, VIDIOC_REQBUFS, &request);
}

// `rows` rows of `row_bytes` from rows `stride` bytes apart, as far as the
// source reaches.
void pack_rows(std::vector<std::uint8_t>& out, const std::uint8_t* source, std::size_t size, std::size_t stride,
               std::size_t row_bytes, std::size_t rows) {
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t at = row * stride;
        // Keeps size - at below from wrapping round. With 1500 bytes, a stride of 704 and rows of
        // 640, rows 0 and 1 are copied whole, row 2 starts at 1408 and gives its last 92 bytes,
        // and the copy ends.
        if (at >= size) return;
        const std::size_t length = std::min(row_bytes, size - at);
        out.insert(out.end(), source + at, source + at + length);
        if (length < row_bytes) return;
    }
}

// The frame's bytes with its rows packed, as the conversions read them.
void copy_frame(V4l2Camera& camera, const v4l2_pix_format& pix, const std::uint8_t* source, std::size_t size) {
    camera.frame.clear();
    const std::size_t width = pix.width;
    const std::size_t height = pix.height;
    const std::size_t stride = pix.bytesperline;
    auto raw = raw_of(pix.pixelformat);
    // Stays 0 for compressed frames, which have no rows of fixed length and are copied as they
    // are.
    std::size_t row_bytes = 0;
    if (raw == RawFormat::Yuyv) row_bytes = width * 2;
    else if (raw == RawFormat::Rgb24 || raw == RawFormat::Bgr24) row_bytes = width * 3;
    else if (raw == RawFormat::Grey || raw == RawFormat::Nv12) row_bytes = width;
    // YUYV at 640 wide has rows of 1280 bytes. A stride of 1280, or 0 when the driver gives none,
    // is copied whole; a stride of 1344 goes on to lose 64 bytes of padding per row.
    if (row_bytes == 0 || stride <= row_bytes) {
        camera.frame.assign(source, source + size);
        return;
    }
    pack_rows(camera.frame, source, size, stride, row_bytes, height);
    // NV12 has a second plane after stride * height bytes, with the same stride and half the rows,
    // rounded up: 480 rows are followed by 240, 481 by 241. The size test comes first so the
    // subtraction cannot wrap.
    if (raw == RawFormat::Nv12 && stride * height < size) {
        pack_rows(camera.frame, source + stride * height, size - stride * height, stride, row_bytes, (height + 1) / 2);
    }
}

std::expected<CameraHandle, std::string> open_camera(void*, std::uint32_t index, std::span<const RawFormat> offers) {
    auto camera = std::make_unique<V4l2Camera>();
    camera->path = fmt::format("/dev/video{}", index);
    camera->offered.assign(offers.begin(), offers.end());
    // Non-blocking, so that taking a frame never waits in the driver: next_frame waits in poll,
    // where its timeout holds.
    camera->fd = v4l2_open(camera->path.c_str(), O_RDWR | O_NONBLOCK);
    if (camera->fd < 0) return std::unexpected(fmt::format("could not open {}, {}", camera->path, cause()));
    // Used once the device is open. The unique_ptr frees only the structure, so the descriptor is
    // closed here.
    auto fail = [&](std::string text) -> std::expected<CameraHandle, std::string> {
        v4l2_close(camera->fd);
        return std::unexpected(std::move(text));
    };
    v4l2_capability capability{};
    if (xioctl(camera->fd, VIDIOC_QUERYCAP, &capability) != 0) {
        return fail(fmt::format("could not ask {} what it is, {}", camera->path, cause()));
    }
    // One device can have several nodes. capabilities covers the device as a whole, device_caps
    // just the node opened, and the latter is filled in only when the flag says so.
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
        return fail(fmt::format("{} is not a camera that streams", camera->path));
    }
    const auto formats = pixel_formats(*camera);
    if (formats.empty()) return fail(fmt::format("{} gives none of the formats Orvane takes", camera->path));
    // A camera left in a format not taken is moved to the first one taken.
    auto format = current(*camera);
    if (!format) return fail(format.error());
    auto raw = raw_of(format->fmt.pix.pixelformat);
    // Needed even though set_format follows: camera_capture_thread starts the stream also when no
    // format was chosen or the choice was refused. Width and height stay as the driver reported
    // them.
    if (!raw || !offered(*camera, *raw)) {
        format->fmt.pix.pixelformat = formats.front().first;
        format->fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(camera->fd, VIDIOC_S_FMT, &*format) != 0) {
            return fail(fmt::format("could not set the format of {}, {}", camera->path, cause()));
        }
    }
    // From here the caller owns the camera and must pass it to close_camera.
    return camera.release();
}

std::expected<std::vector<CaptureFormat>, std::string> list_formats(void*, CameraHandle handle) {
    const V4l2Camera& camera = camera_of(handle);
    std::vector<CaptureFormat> formats;
    for (auto [code, raw] : pixel_formats(camera)) {
        for (auto [width, height] : frame_sizes(camera, code)) {
            for (std::uint32_t fps : frame_rates(camera, code, width, height)) {
                if (formats.size() == max_formats) return formats;
                formats.push_back(CaptureFormat{width, height, fps, raw});
            }
        }
    }
    return formats;
}

std::expected<void, std::string> set_format(void*, CameraHandle handle, const CaptureFormat& wanted) {
    V4l2Camera& camera = camera_of(handle);
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = wanted.width;
    format.fmt.pix.height = wanted.height;
    format.fmt.pix.pixelformat = pixel_format_for(camera, wanted.raw);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(camera.fd, VIDIOC_S_FMT, &format) != 0) return std::unexpected(cause());
    const v4l2_pix_format& got = format.fmt.pix;
    // The driver may succeed with values other than those asked for and writes them back, so
    // success alone proves nothing. Raw formats are compared, not codes, so JPEG in place of MJPEG
    // is accepted.
    if (got.width != wanted.width || got.height != wanted.height || raw_of(got.pixelformat) != wanted.raw) {
        return std::unexpected(fmt::format("it gave {}x{} {}", got.width, got.height, fourcc_text(got.pixelformat)));
    }
    if (wanted.fps != 0) {
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe = v4l2_fract{1, wanted.fps};
        // Cameras that keep their own rate still deliver.
        (void)xioctl(camera.fd, VIDIOC_S_PARM, &parameters);
    }
    return {};
}

std::expected<void, std::string> start_stream(void*, CameraHandle handle) {
    V4l2Camera& camera = camera_of(handle);
    auto format = current(camera);
    if (!format) return std::unexpected(format.error());
    // Read before buffers are requested and kept for the whole stream, since copy_frame needs the
    // stride and size the driver settled on.
    camera.pix = format->fmt.pix;
    v4l2_requestbuffers request{};
    request.count = buffer_count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera.fd, VIDIOC_REQBUFS, &request) != 0) {
        return std::unexpected(fmt::format("could not get buffers from {}, {}", camera.path, cause()));
    }
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        unmap_buffers(camera);
        return std::unexpected(std::move(text));
    };
    for (std::uint32_t i = 0; i < std::min(request.count, buffer_count); ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (xioctl(camera.fd, VIDIOC_QUERYBUF, &buffer) != 0) {
            return fail(fmt::format("could not get buffers from {}, {}", camera.path, cause()));
        }
        MappedBuffer mapped;
        mapped.length = buffer.length;
        mapped.start = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, camera.fd,
                                 buffer.m.offset);
        if (mapped.start == MAP_FAILED) return fail(fmt::format("could not map the buffers of {}, {}", camera.path, cause()));
        // Recorded before it is queued, so that a failure in the next step still unmaps it.
        // Queuing all buffers before the stream starts gives the driver somewhere to write its
        // first frames.
        camera.buffers.push_back(mapped);
        if (xioctl(camera.fd, VIDIOC_QBUF, &buffer) != 0) {
            return fail(fmt::format("could not queue a buffer of {}, {}", camera.path, cause()));
        }
    }
    if (camera.buffers.empty()) return fail(fmt::format("{} gave no buffers", camera.path));
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(camera.fd, VIDIOC_STREAMON, &type) != 0) {
        return fail(fmt::format("could not start {}, {}", camera.path, cause()));
    }
    camera.streaming = true;
    return {};
}

std::expected<std::optional<RawFrame>, std::string> next_frame(void*, CameraHandle handle,
                                                               std::chrono::milliseconds timeout) {
    V4l2Camera& camera = camera_of(handle);
    pollfd waiting{camera.fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
    // An empty result means no frame yet, not an error: the caller looks at its flag and calls
    // again. A signal counts as that too, so the wait may end early.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return std::nullopt;
    if (ready < 0) return std::unexpected(fmt::format("could not wait for {}, {}", camera.path, cause()));
    // An error flag together with POLLIN still has a frame to take, so only an error alone ends
    // the stream.
    if ((waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (waiting.revents & POLLIN) == 0) {
        return std::unexpected(fmt::format("{} is gone", camera.path));
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(camera.fd, VIDIOC_DQBUF, &buffer) != 0) {
        if (errno == EAGAIN) return std::nullopt;
        return std::unexpected(fmt::format("could not take a frame from {}, {}", camera.path, cause()));
    }
    camera.frame.clear();
    // An index outside the mapped buffers leaves the frame empty, yet the buffer still goes back
    // to the driver below.
    if (buffer.index < camera.buffers.size()) {
        const MappedBuffer& mapped = camera.buffers[buffer.index];
        const std::size_t used = std::min<std::size_t>(buffer.bytesused, mapped.length);
        copy_frame(camera, camera.pix, static_cast<const std::uint8_t*>(mapped.start), used);
    }
    // The copy must be finished by now, as the driver may overwrite the buffer once it is queued.
    // Without this step it would run out of buffers to fill.
    if (xioctl(camera.fd, VIDIOC_QBUF, &buffer) != 0) {
        return std::unexpected(fmt::format("could not queue a buffer of {}, {}", camera.path, cause()));
    }
    const v4l2_pix_format& pix = camera.pix;
    return RawFrame{camera.frame, pix.width, pix.height, raw_of(pix.pixelformat).value_or(RawFormat::Yuyv)};
}

std::expected<void, std::string> stop_stream(void*, CameraHandle handle) {
    V4l2Camera& camera = camera_of(handle);
    if (!camera.streaming) return {};
    camera.streaming = false;
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool stopped = xioctl(camera.fd, VIDIOC_STREAMOFF, &type) == 0;
    // Taken before unmap_buffers, whose calls can change errno. The buffers are released even when
    // stopping failed.
    const std::string why = stopped ? std::string() : cause();
    unmap_buffers(camera);
    if (!stopped) return std::unexpected(fmt::format("could not stop {}, {}", camera.path, why));
    return {};
}

std::string current_format(void*, CameraHandle handle) {
    const V4l2Camera& camera = camera_of(handle);
    auto format = current(camera);
    if (!format) return format.error();
    const v4l2_pix_format& pix = format->fmt.pix;
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::uint32_t fps = 0;
    // A camera that does not tell its rate is shown with 0.
    if (xioctl(camera.fd, VIDIOC_G_PARM, &parameters) == 0) fps = fps_of(parameters.parm.capture.timeperframe);
    if (auto raw = raw_of(pix.pixelformat)) return format_text(CaptureFormat{pix.width, pix.height, fps, *raw});
    return fmt::format("{}x{} at {} fps, {}", pix.width, pix.height, fps, fourcc_text(pix.pixelformat));
}

void close_camera(void* library, CameraHandle handle) {
    (void)stop_stream(library, handle);
    // Takes back the ownership open_camera gave away; the structure is freed on return, after the
    // descriptor is closed, and the handle is dead from then on.
    std::unique_ptr<V4l2Camera> camera(&camera_of(handle));
    v4l2_close(camera->fd);
}

constexpr CaptureOps v4l2_ops{open_camera,  list_formats,   set_format,   start_stream,
                              next_frame,   stop_stream,    current_format, close_camera};

}  // namespace

// The functions above keep everything in the handle and ignore their first argument, so self can
// be null.
CaptureLibrary v4l2_capture_library() { return CaptureLibrary{&v4l2_ops, nullptr}; }

}  // namespace orvane::camera
