/*
 * Identifies a file's type from its leading bytes by walking a fixed table of MIME type, extension
 * and test function, and returns the first entry whose test accepts. Table order therefore settles
 * overlaps: the ZIP-based documents come before plain ZIP, deb before ar, CR2 before TIFF, Opus
 * before Ogg, and the Java class test before Mach-O. The tests share bounds-checked signature
 * matchers and unchecked endian readers that callers guard with size checks. They also share
 * parsers for ZIP local headers, ISO ftyp boxes, OLE compound-file directories and the EBML
 * header. Each test reads only the buffer it is given, so a short prefix can make a test fail.
 */
#include "files/detect.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pondle::files {

namespace {

using Buf = std::span<const std::uint8_t>;

// Returns false when the buffer ends before the signature does. A string_view made from a literal
// stops at the first NUL, so signatures that contain zero bytes use the list overload or an
// explicit length.
bool at(Buf b, std::size_t off, std::string_view sig) {
    return b.size() >= off + sig.size() && std::memcmp(b.data() + off, sig.data(), sig.size()) == 0;
}
bool at(Buf b, std::size_t off, std::initializer_list<std::uint8_t> sig) {
    if (b.size() < off + sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}
// le16, le32 and be32 do not check bounds. Each caller checks the buffer length before reading.
std::uint16_t le16(Buf b, std::size_t o) { return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8)); }
std::uint32_t le32(Buf b, std::size_t o) {
    return static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8) |
           (static_cast<std::uint32_t>(b[o + 2]) << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}
std::uint32_t be32(Buf b, std::size_t o) {
    return (static_cast<std::uint32_t>(b[o]) << 24) | (static_cast<std::uint32_t>(b[o + 1]) << 16) |
           (static_cast<std::uint32_t>(b[o + 2]) << 8) | static_cast<std::uint32_t>(b[o + 3]);
}

// ---- ZIP containers -------------------------------------------------------

// A ZIP whose first entry is a stored "mimetype" file (EPUB, OpenDocument,
// OpenRaster) starts with that file's content.
bool zip_mimetype(Buf b, std::string_view mime) {
    // The local file header holds the name length at 26 and the extra-field length at 28. The name
    // starts at 30 and the entry's data follows the extra field, so with no extra field the MIME
    // text is compared at offset 38.
    if (!at(b, 0, "PK\x03\x04") || b.size() < 30) return false;
    const std::size_t name_len = le16(b, 26), extra_len = le16(b, 28);
    if (name_len != 8 || !at(b, 30, "mimetype")) return false;
    return at(b, 30 + name_len + extra_len, mime);
}

// Office Open XML: the entry names within the given bytes show the part
// folder ("word/", "xl/", "ppt/") next to "[Content_Types].xml".
bool ooxml(Buf b, std::string_view folder) {
    if (!at(b, 0, "PK\x03\x04")) return false;
    bool content_types = false, part = false;
    std::size_t p = 0;
    // Walks at most 64 local headers. It stops once it has seen both the "[Content_Types].xml"
    // entry and a name under the part folder, in either order.
    for (int entries = 0; entries < 64 && p + 30 <= b.size(); ++entries) {
        if (!at(b, p, "PK\x03\x04")) {
            // entries with a trailing data descriptor leave no size: look
            // for the next local header instead
            auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(p), b.end(), "PK\x03\x04", "PK\x03\x04" + 4);
            // When no further header lies within the bytes, the walk ends with a negative answer.
            if (it == b.end()) break;
            p = static_cast<std::size_t>(it - b.begin());
            if (p + 30 > b.size()) break;
        }
        const std::uint16_t flags = le16(b, p + 6);
        // Flags, compressed size and both length fields come from their fixed header offsets 6,
        // 18, 26 and 28.
        const std::size_t comp = le32(b, p + 18), name_len = le16(b, p + 26), extra_len = le16(b, p + 28);
        if (p + 30 + name_len > b.size()) break;
        std::string_view name(reinterpret_cast<const char*>(b.data() + p + 30), name_len);
        if (name == "[Content_Types].xml") content_types = true;
        if (name.starts_with(folder)) part = true;
        if (content_types && part) return true;
        std::size_t next = p + 30 + name_len + extra_len;
        // With bit 3 clear, the compressed size is added. With it set, only the signature is
        // stepped over, and the search at the top of the loop finds the next header.
        if (!(flags & 0x08)) next += comp;
        else next = p + 4;
        // Stops the walk if the next offset did not move forward, as happens when the sum wraps.
        if (next <= p) break;
        p = next;
    }
    return false;
}

// ---- ISO base media (ftyp) ------------------------------------------------

struct Ftyp {
    // Points into the caller's buffer, so an Ftyp is valid only while those bytes live.
    std::string_view major;
    Buf compatible;  // 4-byte brands
};
bool ftyp(Buf b, Ftyp& out) {
    if (b.size() < 12 || !at(b, 4, "ftyp")) return false;
    // The big-endian box size must cover the 12 bytes up to the minor version, and it is clipped
    // to the buffer. Brands start at 16 and are cut to whole 4-byte units, so both a 24-byte and a
    // 26-byte box give two compatible brands.
    std::size_t box = be32(b, 0);
    if (box < 12) return false;
    box = std::min(box, b.size());
    out.major = std::string_view(reinterpret_cast<const char*>(b.data() + 8), 4);
    out.compatible = box > 16 ? b.subspan(16, (box - 16) / 4 * 4) : Buf{};
    return true;
}
// True when the major brand or any compatible brand equals one of brands. major_in looks at the
// major brand only.
bool has_brand(const Ftyp& f, std::initializer_list<std::string_view> brands) {
    for (auto br : brands) {
        if (f.major == br) return true;
        for (std::size_t i = 0; i + 4 <= f.compatible.size(); i += 4)
            if (std::string_view(reinterpret_cast<const char*>(f.compatible.data() + i), 4) == br) return true;
    }
    return false;
}
bool major_in(const Ftyp& f, std::initializer_list<std::string_view> brands) {
    return std::find(brands.begin(), brands.end(), f.major) != brands.end();
}

// ---- OLE compound files -----------------------------------------------------

// Names (UTF-16LE) of the entries in the first directory sector, and the
// root entry's class id; both say which program wrote the file.
bool ole(Buf b, std::initializer_list<std::array<std::uint8_t, 16>> clsids,
         std::initializer_list<std::u16string_view> streams) {
    // Needs the whole 512-byte header. The sector shift at 0x1E must give 512- or 4096-byte
    // sectors.
    if (!at(b, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}) || b.size() < 512) return false;
    const unsigned shift = le16(b, 0x1E);
    if (shift != 9 && shift != 12) return false;
    const std::size_t sector = std::size_t{1} << shift;
    const std::uint32_t dir_sid = le32(b, 0x30);
    // Values from 0xFFFFFFFA up are refused as the directory start.
    if (dir_sid >= 0xFFFFFFFA) return false;
    // Sector n starts at (n + 1) * sector because the header fills the first slot. Example:
    // directory sector 1 with 512-byte sectors begins at 1024.
    const std::size_t dir = (static_cast<std::size_t>(dir_sid) + 1) * sector;
    // Each directory entry is 128 bytes, so a sector holds 4 or 32 entries. Entries past the end
    // of the buffer are not read.
    for (std::size_t e = 0; e < sector / 128 && dir + (e + 1) * 128 <= b.size(); ++e) {
        const std::size_t o = dir + e * 128;
        // Only the first entry's class id, at offset 0x50, is compared.
        if (e == 0) {
            for (const auto& id : clsids)
                if (std::equal(id.begin(), id.end(), b.begin() + static_cast<std::ptrdiff_t>(o + 0x50))) return true;
        }
        // The name length at 0x40 counts bytes, including the closing NUL; "Book" is stored with
        // length 10. Lengths outside 2 to 64 skip the entry.
        const std::size_t name_bytes = le16(b, o + 0x40);
        if (name_bytes < 2 || name_bytes > 64) continue;
        std::u16string name;
        for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
            char16_t c = static_cast<char16_t>(le16(b, o + i));
            if (!c) break;
            name.push_back(c);
        }
        for (auto s : streams)
            if (name == s) return true;
    }
    return false;
}
// Class ids that ole() compares byte for byte with the first directory entry at offset 0x50.
constexpr std::array<std::uint8_t, 16> kWordClsid{0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<std::uint8_t, 16> kExcelClsid{0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<std::uint8_t, 16> kExcel5Clsid{0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<std::uint8_t, 16> kPowerPointClsid{0x10, 0x8D, 0x81, 0x64, 0x9B, 0x4F, 0xCF, 0x11,
                                                        0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8};

// ---- Matroska -------------------------------------------------------------

// The DocType element (0x4282) of the EBML header names the flavour.
bool ebml_doctype(Buf b, std::string_view doctype) {
    // Only the first 64 bytes are searched for the DocType id, so a DocType further in is missed.
    if (!at(b, 0, {0x1A, 0x45, 0xDF, 0xA3})) return false;
    const std::size_t end = std::min<std::size_t>(b.size(), 64);
    for (std::size_t i = 4; i + 3 <= end; ++i) {
        if (b[i] != 0x42 || b[i + 1] != 0x82) continue;
        const std::uint8_t sz = b[i + 2];
        if (!(sz & 0x80)) continue;  // one-byte size form only
        // The low seven bits are the length: "matroska" is preceded by 0x88 and "webm" by 0x84.
        const std::size_t len = sz & 0x7F;
        if (len == doctype.size() && at(b, i + 3, doctype)) return true;
    }
    return false;
}

// ---- the tests, one per table entry -----------------------------------------

bool is_wasm(Buf b) { return at(b, 0, {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}); }
// The magic alone is not enough; the buffer must also hold 52 bytes.
bool is_elf(Buf b) { return b.size() >= 52 && at(b, 0, {0x7F, 'E', 'L', 'F'}); }
bool is_exe(Buf b) { return at(b, 0, "MZ"); }
// Example: bytes 6 and 7 of 00 34 read as 52, which is above 45, so the test passes.
bool is_class(Buf b) {
    // shares CAFEBABE with fat Mach-O; a class file's major version is >= 45
    return at(b, 0, {0xCA, 0xFE, 0xBA, 0xBE}) && b.size() >= 8 && ((b[6] << 8) | b[7]) >= 45;
}
bool is_llvm(Buf b) { return at(b, 0, {'B', 'C', 0xC0, 0xDE}) || at(b, 0, {0xDE, 0xC0, 0x17, 0x0B}); }
bool is_mach(Buf b) {
    return at(b, 0, {0xFE, 0xED, 0xFA, 0xCE}) || at(b, 0, {0xFE, 0xED, 0xFA, 0xCF}) ||
           at(b, 0, {0xCE, 0xFA, 0xED, 0xFE}) || at(b, 0, {0xCF, 0xFA, 0xED, 0xFE}) ||
           at(b, 0, {0xCA, 0xFE, 0xBA, 0xBE});
}
// A four-byte magic, three ASCII digits and a NUL, as in "dex\n035\0".
bool dex_like(Buf b, std::string_view magic) {
    return at(b, 0, magic) && b.size() >= 8 && b[4] >= '0' && b[4] <= '9' && b[5] >= '0' && b[5] <= '9' &&
           b[6] >= '0' && b[6] <= '9' && b[7] == 0;
}
bool is_dex(Buf b) { return dex_like(b, "dex\n"); }
bool is_dey(Buf b) { return dex_like(b, "dey\n"); }
bool is_der(Buf b) { return at(b, 0, {0x30, 0x82}); }
// The machine field must be one of six listed values, the section count must be 1 to 96, and the
// optional header size at 16 must be zero.
bool is_coff(Buf b) {
    if (b.size() < 20) return false;
    const std::uint16_t machine = le16(b, 0);
    static constexpr std::uint16_t kMachines[] = {0x014C, 0x8664, 0x01C0, 0x01C4, 0xAA64, 0x0200};
    if (std::find(std::begin(kMachines), std::end(kMachines), machine) == std::end(kMachines)) return false;
    const std::uint16_t sections = le16(b, 2), optional_header = le16(b, 16);
    return sections > 0 && sections <= 96 && optional_header == 0;
}
bool is_pem(Buf b) { return at(b, 0, "-----BEGIN "); }

bool is_epub(Buf b) { return zip_mimetype(b, "application/epub+zip"); }
bool is_mobi(Buf b) { return at(b, 60, "BOOKMOBI"); }

bool is_jpeg(Buf b) { return at(b, 0, {0xFF, 0xD8, 0xFF}); }
bool is_jp2(Buf b) { return at(b, 0, {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}); }
bool is_png(Buf b) { return at(b, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}); }
bool is_gif(Buf b) { return at(b, 0, "GIF87a") || at(b, 0, "GIF89a"); }
bool is_webp(Buf b) { return at(b, 0, "RIFF") && at(b, 8, "WEBP"); }
// Both byte orders are accepted, each with either of two version numbers stored in that byte
// order.
bool tiff_header(Buf b) {
    return at(b, 0, {'I', 'I', 0x2A, 0x00}) || at(b, 0, {'M', 'M', 0x00, 0x2A}) || at(b, 0, {'I', 'I', 0x2B, 0x00}) ||
           at(b, 0, {'M', 'M', 0x00, 0x2B});
}
// Listed before the TIFF entry, because every buffer that passes this test also passes
// tiff_header.
bool is_cr2(Buf b) { return tiff_header(b) && at(b, 8, {'C', 'R', 0x02}); }
bool is_tiff(Buf b) { return tiff_header(b) && b.size() >= 8; }
bool is_bmp(Buf b) {
    // The DIB header size at 14 must be one of the listed sizes, such as 40, so text that merely
    // starts with "BM" does not pass.
    if (!at(b, 0, "BM") || b.size() < 18) return false;
    static constexpr std::uint32_t kDibSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
    const std::uint32_t dib = le32(b, 14);
    return std::find(std::begin(kDibSizes), std::end(kDibSizes), dib) != std::end(kDibSizes);
}
bool is_jxr(Buf b) { return at(b, 0, {'I', 'I', 0xBC, 0x01}); }
bool is_psd(Buf b) { return at(b, 0, "8BPS"); }
// The 16-bit count at offset 4 must be above zero.
bool is_ico(Buf b) { return at(b, 0, {0x00, 0x00, 0x01, 0x00}) && b.size() >= 6 && le16(b, 4) > 0; }
bool is_heif(Buf b) {
    Ftyp f;
    if (!ftyp(b, f)) return false;
    // A HEIF major brand is enough on its own. The generic mif1 or msf1 majors also need a HEIF
    // brand among the brands, such as major "mif1" with "heic" listed as compatible.
    if (major_in(f, {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"})) return true;
    return major_in(f, {"mif1", "msf1"}) && has_brand(f, {"heic", "heix", "hevc", "hevx"});
}
bool is_avif(Buf b) {
    Ftyp f;
    if (!ftyp(b, f)) return false;
    if (major_in(f, {"avif", "avis"})) return true;
    // Same shape as the HEIF test, with the AVIF brands.
    return major_in(f, {"mif1", "msf1"}) && has_brand(f, {"avif", "avis"});
}
bool is_jxl(Buf b) {
    return at(b, 0, {0xFF, 0x0A}) ||
           at(b, 0, {0x00, 0x00, 0x00, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A});
}
bool is_ora(Buf b) { return zip_mimetype(b, "image/openraster"); }
bool is_djvu(Buf b) { return at(b, 0, "AT&TFORM") && (at(b, 12, "DJVU") || at(b, 12, "DJVM")); }

bool is_mp4(Buf b) {
    Ftyp f;
    return ftyp(b, f) && major_in(f, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41",
                                      "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NDSH", "NDSM", "NDSP", "NDSS",
                                      "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P "});
}
bool is_m4v(Buf b) {
    Ftyp f;
    return ftyp(b, f) && major_in(f, {"M4V ", "M4VH", "M4VP"});
}
bool is_mkv(Buf b) { return ebml_doctype(b, "matroska"); }
bool is_webm(Buf b) { return ebml_doctype(b, "webm"); }
// With an ftyp box, only the "qt  " major counts. Without one, an atom name at offset 4 decides.
bool is_mov(Buf b) {
    Ftyp f;
    if (ftyp(b, f)) return f.major == "qt  ";
    return b.size() >= 8 && (at(b, 4, "moov") || at(b, 4, "mdat") || at(b, 4, "wide") || at(b, 4, "pnot"));
}
bool is_avi(Buf b) { return at(b, 0, "RIFF") && at(b, 8, "AVI "); }
bool is_wmv(Buf b) {
    return at(b, 0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
}
bool is_mpeg(Buf b) { return at(b, 0, {0x00, 0x00, 0x01, 0xBA}) || at(b, 0, {0x00, 0x00, 0x01, 0xB3}); }
bool is_flv(Buf b) { return at(b, 0, {'F', 'L', 'V', 0x01}); }

bool is_midi(Buf b) { return at(b, 0, "MThd"); }
bool is_mp3(Buf b) {
    // An ID3 tag is accepted once its 10-byte header fits.
    if (at(b, 0, "ID3")) return b.size() >= 10;
    // Otherwise the bytes must form a frame header: the first 11 bits set, then version, layer,
    // bitrate and rate fields, with some values refused. Example: FF FB 90 gives version 3, layer
    // 1, bitrate 9 and rate 0, so it passes. FF F1 gives layer 0 and is left for the AAC test.
    if (b.size() < 3 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const int version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
    const int bitrate = b[2] >> 4, rate = (b[2] >> 2) & 3;
    return version != 1 && layer == 1 && bitrate != 15 && rate != 3;
}
bool is_m4a(Buf b) {
    Ftyp f;
    return ftyp(b, f) && major_in(f, {"M4A ", "M4B ", "M4P "});
}
// Placed before the Ogg entry, which accepts any "OggS" followed by a zero byte.
bool is_opus(Buf b) { return at(b, 0, "OggS") && at(b, 28, "OpusHead"); }
bool is_ogg(Buf b) { return at(b, 0, {'O', 'g', 'g', 'S', 0x00}); }
bool is_flac(Buf b) { return at(b, 0, "fLaC"); }
bool is_wav(Buf b) { return at(b, 0, "RIFF") && at(b, 8, "WAVE"); }
bool is_amr(Buf b) { return at(b, 0, "#!AMR\n") || at(b, 0, "#!AMR-WB\n"); }
// The 12-bit sync with the two layer bits clear. FF F1 and FF F9 pass, while the MP3 frame FF FB
// leaves F2 after the mask and fails.
bool is_aac(Buf b) { return (b.size() >= 7 && b[0] == 0xFF && (b[1] & 0xF6) == 0xF0) || at(b, 0, "ADIF"); }
bool is_aiff(Buf b) { return at(b, 0, "FORM") && (at(b, 8, "AIFF") || at(b, 8, "AIFC")); }
// The chunk size at 4 must be exactly 28.
bool is_dsf(Buf b) { return at(b, 0, "DSD ") && b.size() >= 12 && le32(b, 4) == 28; }
bool is_ape(Buf b) { return at(b, 0, "MAC ") && b.size() >= 6; }

bool is_woff(Buf b) { return at(b, 0, "wOFF") && b.size() >= 8; }
bool is_woff2(Buf b) { return at(b, 0, "wOF2") && b.size() >= 8; }
bool is_ttf(Buf b) { return at(b, 0, {0x00, 0x01, 0x00, 0x00, 0x00}) || at(b, 0, "true\x00"); }
bool is_otf(Buf b) { return at(b, 0, {'O', 'T', 'T', 'O', 0x00}); }

// The OLE tests accept either a listed root class id or a listed stream name in the first
// directory sector, such as a "WordDocument" stream.
bool is_doc(Buf b) { return ole(b, {kWordClsid}, {u"WordDocument"}); }
// The OOXML variants differ only in the part folder they look for.
bool is_docx(Buf b) { return ooxml(b, "word/"); }
bool is_xls(Buf b) { return ole(b, {kExcelClsid, kExcel5Clsid}, {u"Workbook", u"Book"}); }
bool is_xlsx(Buf b) { return ooxml(b, "xl/"); }
bool is_ppt(Buf b) { return ole(b, {kPowerPointClsid}, {u"PowerPoint Document"}); }
bool is_pptx(Buf b) { return ooxml(b, "ppt/"); }
bool is_odt(Buf b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }
bool is_ods(Buf b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }
bool is_odp(Buf b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }

bool is_zip(Buf b) {
    return at(b, 0, {'P', 'K', 0x03, 0x04}) || at(b, 0, {'P', 'K', 0x05, 0x06}) || at(b, 0, {'P', 'K', 0x07, 0x08});
}
// The "ustar" marker sits at 257, so the buffer must hold 262 bytes.
bool is_tar(Buf b) { return at(b, 257, "ustar"); }
bool is_rar(Buf b) {
    return at(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}) || at(b, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00});
}
bool is_gz(Buf b) { return at(b, 0, {0x1F, 0x8B, 0x08}); }
// The fourth byte must be a digit from 1 to 9.
bool is_bz2(Buf b) { return at(b, 0, "BZh") && b.size() >= 4 && b[3] >= '1' && b[3] <= '9'; }
bool is_7z(Buf b) { return at(b, 0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}); }
bool is_xz(Buf b) { return at(b, 0, {0xFD, '7', 'z', 'X', 'Z', 0x00}); }
bool is_pdf(Buf b) { return at(b, 0, "%PDF-"); }
bool is_swf(Buf b) { return (at(b, 0, "FWS") || at(b, 0, "CWS") || at(b, 0, "ZWS")) && b.size() >= 8; }
bool is_rtf(Buf b) { return at(b, 0, "{\\rtf"); }
bool is_eot(Buf b) {
    // The "LP" magic at 34 must be present, and the version at 8 must be one of three listed
    // values.
    if (!at(b, 34, {0x4C, 0x50})) return false;
    return at(b, 8, {0x00, 0x00, 0x01, 0x00}) || at(b, 8, {0x01, 0x00, 0x02, 0x00}) ||
           at(b, 8, {0x02, 0x00, 0x02, 0x00});
}
bool is_ps(Buf b) { return at(b, 0, "%!"); }
// The explicit length keeps the closing NUL in the 16-byte comparison.
bool is_sqlite(Buf b) { return at(b, 0, std::string_view("SQLite format 3\0", 16)); }
bool is_nes(Buf b) { return at(b, 0, {'N', 'E', 'S', 0x1A}); }
bool is_crx(Buf b) { return at(b, 0, "Cr24"); }
bool is_cab(Buf b) { return at(b, 0, {'M', 'S', 'C', 'F', 0, 0, 0, 0}) || at(b, 0, "ISc("); }
// Listed before ar, because a deb package also starts with the ar magic.
bool is_deb(Buf b) { return at(b, 0, "!<arch>\ndebian-binary"); }
bool is_ar(Buf b) { return at(b, 0, "!<arch>\n"); }
bool is_z(Buf b) { return at(b, 0, {0x1F, 0xA0}) || at(b, 0, {0x1F, 0x9D}); }
bool is_lz(Buf b) { return at(b, 0, "LZIP"); }
bool is_rpm(Buf b) { return at(b, 0, {0xED, 0xAB, 0xEE, 0xDB}); }
bool is_dcm(Buf b) { return at(b, 128, "DICM"); }
bool is_zst(Buf b) {
    if (at(b, 0, {0x28, 0xB5, 0x2F, 0xFD})) return true;
    // skippable frames 0x184D2A50..5F
    return b.size() >= 8 && (b[0] & 0xF0) == 0x50 && b[1] == 0x2A && b[2] == 0x4D && b[3] == 0x18;
}
// Any compound file that the earlier doc, xls and ppt tests did not claim lands here.
bool is_ole(Buf b) { return at(b, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}); }
bool is_cpio(Buf b) {
    // Three ASCII header magics, or the binary magic in either byte order with at least 26 bytes.
    return at(b, 0, "070707") || at(b, 0, "070701") || at(b, 0, "070702") ||
           (b.size() >= 26 && (at(b, 0, {0xC7, 0x71}) || at(b, 0, {0x71, 0xC7})));
}

// The HTML signatures of the web's MIME sniffing rules: after leading
// blanks, one of these openers (any case) followed by a blank or ">".
bool is_html(Buf b) {
    std::size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
    static constexpr std::string_view kOpeners[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
    for (auto op : kOpeners) {
        // Each opener needs one byte after it, even "<!--", whose next byte is not tested.
        if (b.size() < i + op.size() + 1) continue;
        bool eq = true;
        for (std::size_t k = 0; k < op.size() && eq; ++k) {
            unsigned char c = b[i + k];
            // Lowercase ASCII is raised to uppercase to match the openers. "  <html>" matches
            // "<HTML" after two blanks, and "<body>" fails "<B" on the 'O' but then matches
            // "<BODY".
            if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
            eq = c == static_cast<unsigned char>(op[k]);
        }
        if (!eq) continue;
        const unsigned char t = b[i + op.size()];
        if (op == "<!--" || t == ' ' || t == '>') return true;
    }
    return false;
}
bool is_xml(Buf b) {
    // A UTF-8 byte order mark and then blanks may come before "<?xml". Form feed is not skipped
    // here, unlike in is_html.
    std::size_t i = at(b, 0, {0xEF, 0xBB, 0xBF}) ? 3 : 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
    return at(b, i, "<?xml");
}
bool is_shell(Buf b) { return at(b, 0, "#!/"); }

// detect_file_type returns the first match, so an entry is reached only when every earlier test
// refused the bytes.
constexpr FileType kTable[] = {
    {"application/wasm", "wasm", is_wasm},
    {"application/x-executable", "elf", is_elf},
    {"application/vnd.microsoft.portable-executable", "exe", is_exe},
    {"application/vnd.microsoft.portable-executable", "dll", is_exe},
    {"application/java", "class", is_class},
    {"application/x-llvm", "bc", is_llvm},
    {"application/x-mach-binary", "mach", is_mach},
    {"application/vnd.android.dex", "dex", is_dex},
    {"application/vnd.android.dey", "dey", is_dey},
    {"application/x-x509-ca-cert", "der", is_der},
    {"application/x-executable", "obj", is_coff},
    {"application/x-x509-ca-cert", "pem", is_pem},

    {"application/epub+zip", "epub", is_epub},
    {"application/x-mobipocket-ebook", "mobi", is_mobi},

    {"image/jpeg", "jpg", is_jpeg},
    {"image/jp2", "jp2", is_jp2},
    {"image/png", "png", is_png},
    {"image/gif", "gif", is_gif},
    {"image/webp", "webp", is_webp},
    {"image/x-canon-cr2", "cr2", is_cr2},
    {"image/tiff", "tif", is_tiff},
    {"image/bmp", "bmp", is_bmp},
    {"image/vnd.ms-photo", "jxr", is_jxr},
    {"image/vnd.adobe.photoshop", "psd", is_psd},
    {"image/vnd.microsoft.icon", "ico", is_ico},
    {"image/heif", "heif", is_heif},
    {"image/avif", "avif", is_avif},
    {"image/jxl", "jxl", is_jxl},
    {"image/openraster", "ora", is_ora},
    {"image/vnd.djvu", "djvu", is_djvu},

    {"video/mp4", "mp4", is_mp4},
    {"video/x-m4v", "m4v", is_m4v},
    {"video/x-matroska", "mkv", is_mkv},
    {"video/webm", "webm", is_webm},
    {"video/quicktime", "mov", is_mov},
    {"video/x-msvideo", "avi", is_avi},
    {"video/x-ms-wmv", "wmv", is_wmv},
    {"video/mpeg", "mpg", is_mpeg},
    {"video/x-flv", "flv", is_flv},

    {"audio/midi", "midi", is_midi},
    {"audio/mpeg", "mp3", is_mp3},
    {"audio/m4a", "m4a", is_m4a},
    {"audio/opus", "opus", is_opus},
    {"audio/ogg", "ogg", is_ogg},
    {"audio/x-flac", "flac", is_flac},
    {"audio/x-wav", "wav", is_wav},
    {"audio/amr", "amr", is_amr},
    {"audio/aac", "aac", is_aac},
    {"audio/x-aiff", "aiff", is_aiff},
    {"audio/x-dsf", "dsf", is_dsf},
    {"audio/x-ape", "ape", is_ape},

    {"application/font-woff", "woff", is_woff},
    {"application/font-woff", "woff2", is_woff2},
    {"application/font-sfnt", "ttf", is_ttf},
    {"application/font-sfnt", "otf", is_otf},

    {"application/msword", "doc", is_doc},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", is_docx},
    {"application/vnd.ms-excel", "xls", is_xls},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", is_xlsx},
    {"application/vnd.ms-powerpoint", "ppt", is_ppt},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx", is_pptx},
    {"application/vnd.oasis.opendocument.text", "odt", is_odt},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods", is_ods},
    {"application/vnd.oasis.opendocument.presentation", "odp", is_odp},

    {"application/epub+zip", "epub", is_epub},
    {"application/zip", "zip", is_zip},
    {"application/x-tar", "tar", is_tar},
    {"application/vnd.rar", "rar", is_rar},
    {"application/gzip", "gz", is_gz},
    {"application/x-bzip2", "bz2", is_bz2},
    {"application/x-7z-compressed", "7z", is_7z},
    {"application/x-xz", "xz", is_xz},
    {"application/pdf", "pdf", is_pdf},
    {"application/x-shockwave-flash", "swf", is_swf},
    {"application/rtf", "rtf", is_rtf},
    {"application/octet-stream", "eot", is_eot},
    {"application/postscript", "ps", is_ps},
    {"application/vnd.sqlite3", "sqlite", is_sqlite},
    {"application/x-nintendo-nes-rom", "nes", is_nes},
    {"application/x-google-chrome-extension", "crx", is_crx},
    {"application/vnd.ms-cab-compressed", "cab", is_cab},
    {"application/vnd.debian.binary-package", "deb", is_deb},
    {"application/x-unix-archive", "ar", is_ar},
    {"application/x-compress", "Z", is_z},
    {"application/x-lzip", "lz", is_lz},
    {"application/x-rpm", "rpm", is_rpm},
    {"application/dicom", "dcm", is_dcm},
    {"application/zstd", "zst", is_zst},
    {"application/x-ole-storage", "msi", is_ole},
    {"application/x-cpio", "cpio", is_cpio},

    {"text/html", "html", is_html},
    {"text/xml", "xml", is_xml},
    {"text/x-shellscript", "sh", is_shell},
};
// Pins the entry count, so adding or removing a type means updating this number.
static_assert(std::size(kTable) == 93);

}  // namespace

// A view of the static table, valid for the whole run of the program.
std::span<const FileType> file_type_table() { return kTable; }

// A linear scan in table order. The pointer refers to static storage, and nullptr means no test
// matched, as happens for empty input.
const FileType* detect_file_type(std::span<const std::uint8_t> bytes) {
    for (const FileType& t : kTable)
        if (t.matches(bytes)) return &t;
    return nullptr;
}

}  // namespace pondle::files
