/*
 * Turns the table of open files into records that can be stored, and back. A live file may hold
 * pointers to game images, which mean nothing in a later run, so saving replaces them by places in
 * the lists from list_game_images and reopening looks the places up again. Both sides therefore
 * need lists built from the same game content in the same order. Encoding and decoding handle only
 * the records; places, windows and host paths are checked on reopening.
 */
#include "orvane_core/state/open_files_record.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "record_fields.h"

namespace orvane_core::state {
namespace {

namespace fsv = services::fs;
namespace stdfs = std::filesystem;

// Compares addresses, not content, and gives the first place when an image is listed twice.
template <class T>
std::optional<std::uint32_t> place_of(const std::vector<T>& list, const void* wanted) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].get() == wanted) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

// Lexically inside `folder`: its elements first, then at least one more,
// none of them "." or "..".
bool lies_inside(const stdfs::path& path, const stdfs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // A trailing separator of the folder is no element to match.
        if (f->empty() && std::next(f) == folder.end()) break;
        // Whole elements are compared, so /a/bc/x is not inside /a/b although the text begins
        // alike.
        if (p == path.end() || *p != *f) return false;
    }
    // The folder itself is not inside itself.
    if (p == path.end()) return false;
    for (; p != path.end(); ++p) {
        if (*p == "." || *p == "..") return false;
    }
    return true;
}

// The variant's index goes first and tells the reader which fields follow. Only a host path can
// fail to be written.
Encoded<void> write_backing(Encoder& encoder, const SavedBacking& saved) {
    encoder.write_variant(static_cast<std::uint32_t>(saved.index()));
    if (const auto* image = std::get_if<backing::Image>(&saved)) {
        encoder.write_u32(image->image);
        encoder.write_u64(image->base);
        encoder.write_u64(image->length);
    } else if (const auto* host = std::get_if<backing::HostFile>(&saved)) {
        return write_path(encoder, host->path);
    } else if (const auto* bytes = std::get_if<backing::InMemory>(&saved)) {
        encoder.write_byte_string(bytes->bytes);
    } else {
        const auto& view = std::get<backing::RomfsView>(saved);
        encoder.write_u32(view.view);
        encoder.write_u32(view.image);
    }
    return {};
}

Encoded<SavedBacking> read_backing(Decoder& decoder) {
    auto index = decoder.read_variant(std::variant_size_v<SavedBacking>);
    if (!index) return std::unexpected(index.error());
    EncodingError error{};
    // The case numbers are the places of the alternatives in SavedBacking. Reordering that variant
    // without changing them would decode one kind of backing as another.
    switch (*index) {
        case 0: {
            backing::Image image;
            if (!take(decoder.read_u32(), image.image, error) || !take(decoder.read_u64(), image.base, error) ||
                !take(decoder.read_u64(), image.length, error)) {
                return std::unexpected(error);
            }
            return image;
        }
        case 1: {
            backing::HostFile host;
            if (!take(decoder.read_path(), host.path, error)) return std::unexpected(error);
            return host;
        }
        case 2: {
            backing::InMemory bytes;
            if (!take(decoder.read_byte_string(), bytes.bytes, error)) return std::unexpected(error);
            return bytes;
        }
        // The last alternative. The index was read with the variant's size as its bound, so what
        // is left here is the view.
        default: {
            backing::RomfsView view;
            if (!take(decoder.read_u32(), view.view, error) || !take(decoder.read_u32(), view.image, error)) {
                return std::unexpected(error);
            }
            return view;
        }
    }
}

Encoded<void> write_entry(Encoder& encoder, const std::pair<std::uint32_t, SavedOpenFile>& entry) {
    encoder.write_u32(entry.first);
    return write_saved_open_file(encoder, entry.second);
}

Encoded<std::pair<std::uint32_t, SavedOpenFile>> read_entry(Decoder& decoder) {
    std::pair<std::uint32_t, SavedOpenFile> entry;
    EncodingError error{};
    if (!take(decoder.read_u32(), entry.first, error) || !take(read_saved_open_file(decoder), entry.second, error)) {
        return std::unexpected(error);
    }
    return entry;
}

}  // namespace

// The order is part of what a saved place means: title, its update, then the extra content. With
// an update and two extra images, these get 0, 1, 2 and 3; without the update, the extra ones
// start at 1.
GameImages list_game_images(const std::optional<orvane_fs::RomImage>& title, std::span<const loader::DlcImage> dlc) {
    GameImages lists;
    if (title) {
        lists.images.push_back(title->mapping);
        if (title->update) lists.images.push_back(title->update->image.mapping);
        // Views are counted apart from images, and only those present are listed, so the update's
        // view is 0 when the title has none.
        if (title->layered) lists.views.push_back(title->layered);
        if (title->update && title->update->image.layered) lists.views.push_back(title->update->image.layered);
    }
    for (const loader::DlcImage& content : dlc) lists.images.push_back(content.mapping);
    return lists;
}

// Gives nothing when the file reads from an image or view that is not in the lists, since no place
// could be stored for it.
std::optional<SavedOpenFile> save_open_file(const fsv::OpenFile& file, const GameImages& lists) {
    // The empty memory backing is only a start value; each branch below replaces it.
    SavedOpenFile saved{file.path, backing::InMemory{}};
    if (const auto* window = std::get_if<fsv::RomWindow>(&file.data)) {
        auto image = place_of(lists.images, window->dump.get());
        if (!image) return std::nullopt;
        saved.backing = backing::Image{*image, window->base, window->length};
    } else if (const auto* host = std::get_if<fsv::HostFile>(&file.data)) {
        saved.backing = backing::HostFile{host->path};
    } else if (const auto* bytes = std::get_if<fsv::Bytes>(&file.data)) {
        saved.backing = backing::InMemory{bytes->bytes};
    } else {
        const auto& layered = std::get<fsv::Layered>(file.data);
        // A layered file needs two places, one in each list, and is refused when either is
        // missing.
        auto view = place_of(lists.views, layered.romfs.get());
        auto image = place_of(lists.images, layered.dump.get());
        if (!view || !image) return std::nullopt;
        saved.backing = backing::RomfsView{*view, *image};
    }
    return saved;
}

// The reverse of save_open_file. Places come from decoded data, so each is compared with its
// list's size before use.
std::optional<fsv::OpenFile> reopen_open_file(const SavedOpenFile& file, const GameImages& lists) {
    fsv::OpenFile open{file.path, fsv::Bytes{}};
    if (const auto* image = std::get_if<backing::Image>(&file.backing)) {
        if (image->image >= lists.images.size()) return std::nullopt;
        const orvane_fs::SharedDump& dump = lists.images[image->image];
        std::uint64_t end = 0;
        // The sum is tested for overflow first, as a wrapped end would look small and pass. In a
        // dump of 1000 bytes, base 900 with length 100 ends at 1000 and is accepted, while length
        // 101 is refused.
        if (!dump || __builtin_add_overflow(image->base, image->length, &end) || end > dump->size()) {
            return std::nullopt;
        }
        open.data = fsv::RomWindow{dump, image->base, image->length};
    } else if (const auto* host = std::get_if<backing::HostFile>(&file.backing)) {
        // Only the path is set here. That it lies in the user folder has to be settled before, as
        // reopen_open_files does.
        open.data = fsv::HostFile{host->path};
    } else if (const auto* bytes = std::get_if<backing::InMemory>(&file.backing)) {
        open.data = fsv::Bytes{bytes->bytes};
    } else {
        const auto& view = std::get<backing::RomfsView>(file.backing);
        if (view.view >= lists.views.size() || view.image >= lists.images.size()) return std::nullopt;
        open.data = fsv::Layered{lists.views[view.view], lists.images[view.image]};
    }
    return open;
}

// All or nothing: one file that cannot be placed fails the whole save, and the error names its
// path. The records follow the map, by rising id.
Result<SavedOpenFiles> save_open_files(const std::map<std::uint32_t, fsv::OpenFile>& files, const GameImages& lists) {
    SavedOpenFiles saved;
    saved.reserve(files.size());
    for (const auto& [id, file] : files) {
        auto one = save_open_file(file, lists);
        if (!one) return std::unexpected(Error{fmt::format("the open file {} reads from no image of the game's", file.path)});
        saved.emplace_back(id, std::move(*one));
    }
    return saved;
}

Result<std::map<std::uint32_t, fsv::OpenFile>> reopen_open_files(const SavedOpenFiles& files, const GameImages& lists,
                                                                 const stdfs::path& user_folder) {
    std::map<std::uint32_t, fsv::OpenFile> table;
    for (const auto& [id, file] : files) {
        // Only host files name a path on the host, so the other backings skip this test. It comes
        // before the file is rebuilt.
        if (const auto* host = std::get_if<backing::HostFile>(&file.backing);
            host != nullptr && !lies_inside(host->path, user_folder)) {
            return std::unexpected(refusal(open_file_outside_refused));
        }
        auto open = reopen_open_file(file, lists);
        if (!open) return std::unexpected(refusal(open_file_imageless_refused));
        // If an id occurs twice in the records, the later one replaces the earlier.
        table.insert_or_assign(id, std::move(*open));
    }
    return table;
}

Encoded<void> write_saved_open_file(Encoder& encoder, const SavedOpenFile& file) {
    encoder.write_text(file.path);
    return write_backing(encoder, file.backing);
}

Encoded<SavedOpenFile> read_saved_open_file(Decoder& decoder) {
    SavedOpenFile file;
    EncodingError error{};
    // The guest's bytes as they came, UTF-8 or not: the same bytes a text has.
    auto path = decoder.read_byte_string_view();
    if (!path) return std::unexpected(path.error());
    // The bytes are copied into the record before the backing is read from the same decoder.
    file.path.assign(path->begin(), path->end());
    if (!take(read_backing(decoder), file.backing, error)) return std::unexpected(error);
    return file;
}

// Each entry is the file's id followed by its record. The error of a path that cannot be written
// comes back through here to the caller.
Encoded<void> write_open_files(Encoder& encoder, const SavedOpenFiles& files) {
    return write_list(encoder, files, write_entry);
}

Encoded<SavedOpenFiles> read_open_files(Decoder& decoder) {
    return read_list<std::pair<std::uint32_t, SavedOpenFile>>(decoder, read_entry);
}

}  // namespace orvane_core::state
