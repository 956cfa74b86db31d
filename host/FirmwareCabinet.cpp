/*
 * Reads and writes cabinet archives through libgcab, converting between in-memory byte vectors and
 * CabinetFile entries of name and contents. GLib objects, byte buffers, errors and dates are held
 * in unique_ptrs with matching release functors, so an early throw still drops the references this
 * code took. Library failures become Error values that carry the file name in their details.
 */
#include <VexaHost/FirmwareCabinet.h>

#include <VexaHost/Error.h>

#include <fmt/format.h>

#include <libgcab.h>

#include <memory>

namespace vexa::host {

namespace {

// GLib objects and errors released on every path.
struct ObjectUnref {
    // Object<T> serves any GObject type, since all are released with g_object_unref.
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using Object = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedGError = std::unique_ptr<GError, ErrorFree>;

struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

struct DateTimeUnref {
    void operator()(GDateTime* time) const { g_date_time_unref(time); }
};

std::string messageOf(GError* error) {
    // A null error or null message gives a fixed text, so the Error built from it still has a
    // reason.
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

} // namespace

bool isCabinet(std::span<const uint8_t> data) {
    // Only the four-byte signature at the start is checked; anything shorter than four bytes is
    // not a cabinet.
    return data.size() >= 4 && data[0] == 'M' && data[1] == 'S' && data[2] == 'C' && data[3] == 'F';
}

std::vector<CabinetFile> readCabinet(std::span<const uint8_t> data, const std::string& source) {
    // g_bytes_new copies the data, so the stream reads its own copy rather than the caller's span.
    Bytes bytes(g_bytes_new(data.data(), data.size()));
    Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    Object<GCabCabinet> cabinet(gcab_cabinet_new());
    GError* raw = nullptr;
    // Decompressed into memory (no path): each file's bytes stay on its GCabFile.
    if (!gcab_cabinet_load(cabinet.get(), stream.get(), nullptr, &raw) ||
        !gcab_cabinet_extract(cabinet.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &raw)) {
        // raw may still be null here; messageOf covers that case.
        OwnedGError error(raw);
        throw Error(
            ErrorCode::InvalidFirmware,
            fmt::format("{} is not a cabinet that can be read: {}", source, messageOf(error.get())),
            {{"file", source}});
    }
    std::vector<CabinetFile> files;
    GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
    // Entries come out in folder order and, within a folder, in the order gcab lists them; a file
    // with no bytes gets an empty vector.
    for (guint i = 0; i < folders->len; ++i) {
        auto* folder = static_cast<GCabFolder*>(g_ptr_array_index(folders, i));
        GSList* list = gcab_folder_get_files(folder);
        for (GSList* item = list; item != nullptr; item = item->next) {
            auto* file = static_cast<GCabFile*>(item->data);
            CabinetFile entry;
            entry.name = gcab_file_get_name(file);
            if (GBytes* content = gcab_file_get_bytes(file)) {
                gsize size = 0;
                const auto* begin = static_cast<const uint8_t*>(g_bytes_get_data(content, &size));
                entry.bytes.assign(begin, begin + size);
            }
            files.push_back(std::move(entry));
        }
        // Frees only the list cells, not the GCabFile objects they point to.
        g_slist_free(list);
    }
    return files;
}

void writeCabinet(const std::string& path, const std::vector<CabinetFile>& files,
                  int64_t unixTime) {
    // Takes ownership of raw and throws, so every failure below ends here with the GLib message.
    auto fail = [&](GError* raw) {
        OwnedGError error(raw);
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot write {}: {}", path, messageOf(error.get())),
                    {{"file", path}});
    };
    Object<GCabCabinet> cabinet(gcab_cabinet_new());
    // Files are stored uncompressed in a single folder.
    Object<GCabFolder> folder(gcab_folder_new(GCAB_COMPRESSION_NONE));
    std::unique_ptr<GDateTime, DateTimeUnref> date(g_date_time_new_from_unix_utc(unixTime));
    GError* raw = nullptr;
    for (const auto& entry : files) {
        Bytes bytes(g_bytes_new(entry.bytes.data(), entry.bytes.size()));
        Object<GCabFile> file(gcab_file_new_with_bytes(entry.name.c_str(), bytes.get()));
        // g_date_time_new_from_unix_utc gives null for a time it cannot represent; the files then
        // get no date set here.
        if (date) {
            gcab_file_set_date_time(file.get(), date.get());
        }
        if (!gcab_folder_add_file(folder.get(), file.get(), FALSE, nullptr, &raw)) {
            fail(raw);
        }
    }
    if (!gcab_cabinet_add_folder(cabinet.get(), folder.get(), &raw)) {
        fail(raw);
    }
    // g_file_replace writes beside the target and renames it into place once closed.
    Object<GFile> target(g_file_new_for_path(path.c_str()));
    Object<GFileOutputStream> out(g_file_replace(target.get(), nullptr, FALSE,
                                                 G_FILE_CREATE_REPLACE_DESTINATION, nullptr, &raw));
    if (!out) {
        fail(raw);
    }
    if (!gcab_cabinet_write_simple(cabinet.get(), G_OUTPUT_STREAM(out.get()), nullptr, nullptr,
                                   nullptr, &raw)) {
        // Dropped without closing: the half-written file never replaces the target.
        GError* ignored = nullptr;
        Object<GCancellable> cancel(g_cancellable_new());
        g_cancellable_cancel(cancel.get());
        g_output_stream_close(G_OUTPUT_STREAM(out.get()), cancel.get(), &ignored);
        if (ignored != nullptr) {
            g_error_free(ignored);
        }
        fail(raw);
    }
    // Only a successful close puts the new file in place, so a failed close is reported like a
    // failed write.
    if (!g_output_stream_close(G_OUTPUT_STREAM(out.get()), nullptr, &raw)) {
        fail(raw);
    }
}

} // namespace vexa::host
