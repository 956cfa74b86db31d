/*
 * Converts firmware metadata between a FirmwareMetainfo value and AppStream-style component XML,
 * and derives the identifiers and checksums that go into it. toXml writes a fixed document layout
 * with every field markup-escaped. parse feeds the text to a GLib markup parser whose three
 * callbacks share one ParseState: onStart pushes the element path and reads attributes, onText
 * gathers character data, and onEnd trims that text and files it by path. The free helpers build
 * GUIDs from USB instance IDs, pack three-part versions into BCD and back, and hex-encode SHA-1
 * and SHA-256 digests.
 */
#include <VexaHost/FirmwareMetainfo.h>

#include <fmt/format.h>

#include <glib.h>

#include <array>
#include <cstring>
#include <memory>

namespace vexa::host {

namespace {

// Passes the length explicitly, so the view need not be NUL-terminated. The GLib result is
// heap-allocated; the unique_ptr frees it once it has been copied into the returned std::string.
std::string escaped(std::string_view text) {
    std::unique_ptr<gchar, decltype(&g_free)> escaped(
        g_markup_escape_text(text.data(), static_cast<gssize>(text.size())), &g_free);
    return escaped.get();
}

// Returns the digest as a hexadecimal string; the GLib-allocated buffer is freed by the unique_ptr
// after it has been copied.
std::string checksumHex(GChecksumType type, std::span<const uint8_t> data) {
    std::unique_ptr<gchar, decltype(&g_free)> hex(
        g_compute_checksum_for_data(type, data.data(), data.size()), &g_free);
    return hex.get();
}

// What the parser collects while it walks the elements.
struct ParseState {
    // Filled field by field as the matching elements close; parse returns it only if a root
    // <component> was seen.
    FirmwareMetainfo info;
    // Stack of the names of the open elements, with the root first. Element matching uses its
    // depth or its last names.
    std::vector<std::string> path;
    // Character data of the innermost open element. It is cleared at every start and end tag, so
    // only the last run of mixed content survives.
    std::string text;
    // Attributes of the element being read that its text goes with.
    std::string checksumType;
    std::string checksumFilename;
    std::string providesType;
    std::string customKey;
    // Set only when the root element itself is named component.
    bool component = false;
};

// True when the last names of the path equal tail, in order. For example, path {component,
// releases, release, checksum} matches tail {release, checksum}, and a path shorter than the tail
// never matches.
bool endsWith(const std::vector<std::string>& path, std::initializer_list<const char*> tail) {
    if (path.size() < tail.size()) {
        return false;
    }
    auto it = path.end() - static_cast<std::ptrdiff_t>(tail.size());
    for (const char* name : tail) {
        if (*it++ != name) {
            return false;
        }
    }
    return true;
}

// names and values are GMarkup's parallel, NULL-terminated attribute arrays. Returns the value of
// the first matching name, or nullptr when it is absent.
const char* attribute(const gchar** names, const gchar** values, const char* wanted) {
    for (; *names != nullptr; ++names, ++values) {
        if (std::strcmp(*names, wanted) == 0) {
            return *values;
        }
    }
    return nullptr;
}

void onStart(GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values,
             gpointer data, GError**) {
    auto& s = *static_cast<ParseState*>(data);
    // Pushed before the checks below, so the checks see the new element as the last name.
    s.path.emplace_back(element);
    s.text.clear();
    auto value = [&](const char* name) {
        const char* v = attribute(names, values, name);
        return std::string(v != nullptr ? v : "");
    };
    // Only the outermost element is checked. A <component> nested deeper does not set the flag.
    if (s.path.size() == 1 && s.path.front() == "component") {
        s.component = true;
    } else if (endsWith(s.path, {"releases", "release"})) {
        // Every <release> overwrites these, so with several releases the last one in the document
        // wins.
        s.info.releaseVersion = value("version");
        s.info.releaseDate = value("date");
    } else if (endsWith(s.path, {"release", "checksum"})) {
        // Kept until the checksum's end tag, where they are paired with its text. Each new
        // checksum overwrites them.
        s.checksumType = value("type");
        s.checksumFilename = value("filename");
    } else if (endsWith(s.path, {"provides", "firmware"})) {
        s.providesType = value("type");
    } else if (endsWith(s.path, {"custom", "value"})) {
        s.customKey = value("key");
    }
}

void onText(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    static_cast<ParseState*>(data)->text.append(text, length);
}

// Runs for every end tag. The path still ends with the closing element until the pop at the end.
void onEnd(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    auto& s = *static_cast<ParseState*>(data);
    std::string text = s.text;
    // Element text with the surrounding white space of indented XML dropped.
    const auto first = text.find_first_not_of(" \t\r\n");
    // For example, "\n    1.2.3\n  " becomes "1.2.3"; text that is all white space becomes empty.
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // Size 2 means a direct child of the root, so an <id> or <name> nested deeper is not taken.
    if (s.path.size() == 2 && s.path.back() == "id") {
        s.info.id = text;
    } else if (s.path.size() == 2 && s.path.back() == "name") {
        s.info.name = text;
    } else if (s.path.size() == 2 && s.path.back() == "summary") {
        s.info.summary = text;
    } else if (s.path.size() == 2 && s.path.back() == "developer_name") {
        s.info.developer = text;
    } else if (endsWith(s.path, {"provides", "firmware"}) && s.providesType == "flashed") {
        s.info.guids.push_back(text);
    } else if (endsWith(s.path, {"release", "checksum"})) {
        s.info.checksums.push_back({s.checksumType, s.checksumFilename, text});
    } else if (endsWith(s.path, {"custom", "value"})) {
        // Only these two custom keys are read. Values under any other key are ignored.
        if (s.customKey == "LVFS::VersionFormat") {
            s.info.versionFormat = text;
        } else if (s.customKey == "LVFS::UpdateProtocol") {
            s.info.protocol = text;
        }
    }
    // Pops the element and clears its text, so any text that follows in the parent is not joined
    // to the child's.
    s.path.pop_back();
    s.text.clear();
}

} // namespace

// Always emits exactly one release, one provides block and both custom values, even when the
// fields are empty. The licences, urgency and category are fixed, and parse does not read the
// description, licences, urgency or category back.
std::string FirmwareMetainfo::toXml() const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<component type=\"firmware\">\n";
    xml += fmt::format("  <id>{}</id>\n", escaped(id));
    xml += fmt::format("  <name>{}</name>\n", escaped(name));
    xml += fmt::format("  <summary>{}</summary>\n", escaped(summary));
    xml += fmt::format("  <developer_name>{}</developer_name>\n", escaped(developer));
    xml += "  <metadata_license>CC0-1.0</metadata_license>\n"
           "  <project_license>proprietary</project_license>\n"
           "  <provides>\n";
    for (const auto& guid : guids) {
        xml += fmt::format("    <firmware type=\"flashed\">{}</firmware>\n", escaped(guid));
    }
    xml += "  </provides>\n"
           "  <releases>\n";
    // The attribute values go through the same escaping as element text, which also escapes
    // quotes.
    xml += fmt::format("    <release version=\"{}\" date=\"{}\" urgency=\"medium\">\n",
                       escaped(releaseVersion), escaped(releaseDate));
    for (const auto& checksum : checksums) {
        xml += fmt::format(
            "      <checksum type=\"{}\" filename=\"{}\" target=\"content\">{}</checksum>\n",
            escaped(checksum.type), escaped(checksum.filename), escaped(checksum.value));
    }
    xml += fmt::format("      <description>\n        <p>{}</p>\n      </description>\n",
                       escaped(releaseDescription));
    xml += "    </release>\n"
           "  </releases>\n"
           "  <categories>\n"
           "    <category>X-Device</category>\n"
           "  </categories>\n"
           "  <custom>\n";
    xml +=
        fmt::format("    <value key=\"LVFS::VersionFormat\">{}</value>\n", escaped(versionFormat));
    xml += fmt::format("    <value key=\"LVFS::UpdateProtocol\">{}</value>\n", escaped(protocol));
    xml += "  </custom>\n"
           "</component>\n";
    return xml;
}

std::optional<FirmwareMetainfo> FirmwareMetainfo::parse(std::string_view xml, std::string& error) {
    // Zero-initialised, so the passthrough and error callbacks stay null.
    GMarkupParser parser{};
    parser.start_element = onStart;
    parser.end_element = onEnd;
    parser.text = onText;
    ParseState state;
    GMarkupParseContext* context =
        g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &state, nullptr);
    GError* raw = nullptr;
    // end_parse reports a document that stops inside an open element. The && skips it when parsing
    // has already failed, so raw is set at most once.
    const bool parsed =
        g_markup_parse_context_parse(context, xml.data(), static_cast<gssize>(xml.size()), &raw) &&
        g_markup_parse_context_end_parse(context, &raw);
    // Freed before the result is checked. The error message is copied into error before raw itself
    // is freed.
    g_markup_parse_context_free(context);
    if (!parsed) {
        error = raw != nullptr && raw->message != nullptr ? raw->message : "not XML";
        if (raw != nullptr) {
            g_error_free(raw);
        }
        return std::nullopt;
    }
    // Well-formed XML whose root is not <component> is rejected even if some fields were filled.
    if (!state.component) {
        error = "no <component> element";
        return std::nullopt;
    }
    return state.info;
}

// Builds a lowercase 8-4-4-4-12 UUID string from the instance ID, for example the output of
// usbInstanceId.
std::string fwupdGuid(std::string_view instanceId) {
    // RFC 4122 name-based UUID: SHA-1 over the namespace's 16 bytes and the name.
    static constexpr std::array<uint8_t, 16> kDnsNamespace{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad,
                                                           0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                           0x4f, 0xd4, 0x30, 0xc8};
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(checksum, kDnsNamespace.data(), kDnsNamespace.size());
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(instanceId.data()),
                      static_cast<gssize>(instanceId.size()));
    // SHA-1 gives 20 bytes. length goes in as the buffer size and comes back as the bytes written.
    // Only the first 16 bytes end up in the UUID.
    std::array<uint8_t, 20> digest{};
    gsize length = digest.size();
    g_checksum_get_digest(checksum, digest.data(), &length);
    g_checksum_free(checksum);
    // Sets the top four bits of byte 6 to 5, the SHA-1 name-based version, and the top two bits of
    // byte 8 to binary 10, the RFC 4122 variant.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    const auto& d = digest;
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}"
        "{:02x}{:02x}{:02x}",
        d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
        d[14], d[15]);
}

std::string usbInstanceId(uint16_t vid, uint16_t pid) {
    // Uppercase hex padded to four digits. For example, vid 0x1A2B and pid 0x0C give
    // USB\VID_1A2B&PID_000C, with a single backslash.
    return fmt::format("USB\\VID_{:04X}&PID_{:04X}", vid, pid);
}

// Packs the major version as two BCD digits in the high byte, and the minor and patch as one digit
// each in the low byte. For example, 12.3.4 becomes 0x1234. Any part that does not fit one digit
// (or two for major) gives nullopt.
std::optional<uint16_t> bcdOfVersion(const ORV::OrvaneDeviceVersionTriple& v) {
    if (v.major > 99 || v.minor > 9 || v.patch > 9) {
        return std::nullopt;
    }
    return static_cast<uint16_t>((v.major / 10) << 12 | (v.major % 10) << 8 | v.minor << 4 |
                                 v.patch);
}

// Reads each byte as two decimal digits. The minor and patch nibbles therefore form one number:
// 0x1234 gives "12.34", not "12.3.4".
std::string fwupdBcdVersion(uint16_t bcd) {
    auto decimal = [](unsigned byte) { return (byte >> 4) * 10 + (byte & 0xF); };
    return fmt::format("{}.{}", decimal(bcd >> 8), decimal(bcd & 0xFF));
}

std::string sha1Hex(std::span<const uint8_t> data) {
    return checksumHex(G_CHECKSUM_SHA1, data);
}

std::string sha256Hex(std::span<const uint8_t> data) {
    return checksumHex(G_CHECKSUM_SHA256, data);
}

} // namespace vexa::host
