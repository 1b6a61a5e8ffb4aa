// File-type detection: one minimal input per table row, with the rows where
// the order decides, and get_file_type over paths and content.
#include <sys/stat.h>

#include "files/commands.hpp"
#include "files/commands_impl.hpp"
#include "files/detect.hpp"
#include "test_util.hpp"

namespace pondle::files::test {
namespace {

// Appends the parts in order into one buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Narrows each int to one byte, so a table can mix character literals with values above 0x7F.
Bytes raw(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}
Bytes str(std::string_view s) { return bytes_of(s); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
// Little-endian: le16(0x8664) gives 0x64, 0x86.
Bytes le16(unsigned v) { return raw({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF)}); }
// Low half first, then high half: le32(40) gives 0x28, 0, 0, 0.
Bytes le32(unsigned v) { return cat({le16(v & 0xFFFF), le16(v >> 16)}); }
// Big-endian: be32(8) gives 0, 0, 0, 8.
Bytes be32(unsigned v) {
    return raw({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>(v & 0xFF)});
}

// A ZIP local file header with its stored content.
Bytes zip_entry(std::string_view name, std::string_view content) {
    // The fields, in order: version 20, flags 0, method 0, a zero time and date, a zero CRC, both
    // sizes set to the content length, the name length and a zero extra length. The CRC is never
    // filled in, so detection passes without it.
    return cat({str("PK\x03\x04"), le16(20), le16(0), le16(0), le32(0), le32(0), le32(static_cast<unsigned>(content.size())),
                le32(static_cast<unsigned>(content.size())), le16(static_cast<unsigned>(name.size())), le16(0),
                str(name), str(content)});
}
// Three stored entries. Only the third part name differs between the docx, xlsx and pptx rows, so
// that name is what tells them apart.
Bytes ooxml(std::string_view part) {
    return cat({zip_entry("[Content_Types].xml", "<Types/>"), zip_entry("_rels/.rels", "<Relationships/>"),
                zip_entry(part, "<x/>")});
}

// ISO base media: an ftyp box with major and compatible brands.
Bytes ftyp(std::string_view major, std::vector<std::string_view> compatible = {}) {
    // The body is the major brand, a zero minor version, then the compatible brands.
    Bytes body = cat({str(major), be32(0)});
    for (auto c : compatible) body = cat({body, str(c)});
    // The box size counts the 8-byte size-and-type header plus the body. ftyp("abcd") has an
    // 8-byte body, so its size is 16 and, with the 8 zero bytes of padding, it is 24 bytes long.
    return cat({be32(static_cast<unsigned>(body.size() + 8)), str("ftyp"), body, zeros(8)});
}

Bytes ebml(std::string_view doctype) {
    // A fixed header prefix whose last byte carries the doctype length in its low bits (0x80 |
    // size), followed by the doctype text. For "webm" that byte is 0x84.
    return cat({raw({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82,
                     0x80 | static_cast<int>(doctype.size())}),
                str(doctype)});
}

// An OLE compound file: header, then the first directory sector at sector
// `dir_sector` with a root entry (class id) and one named stream.
Bytes ole(Bytes clsid, std::u16string_view stream, unsigned dir_sector = 0) {
    // The signature and fixed header fields, then padding to offset 0x30, where the first
    // directory sector number is written.
    Bytes b = cat({raw({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), zeros(16), le16(0x3E), le16(3),
                   le16(0xFFFE), le16(9), le16(6)});
    b.resize(0x30, 0);
    b = cat({b, le32(dir_sector)});
    // Sector n starts at 512 + 512 * n, after the 512-byte header. With dir_sector 20 the
    // directory begins at 10752, which is past 8192.
    b.resize(512 + 512 * dir_sector, 0);
    Bytes root(128, 0);
    const std::u16string_view root_name = u"Root Entry";
    // Names are UTF-16LE. Only the low byte of each unit is written, which is enough for these
    // ASCII names.
    for (std::size_t i = 0; i < root_name.size(); ++i) root[2 * i] = static_cast<std::uint8_t>(root_name[i]);
    // The name length is in bytes and includes the terminator: "Root Entry" has 10 units, so it is
    // 22.
    root[0x40] = static_cast<std::uint8_t>((root_name.size() + 1) * 2);
    // The class id goes at offset 0x50 of the root entry; kNoId rows leave it zero, so the stream
    // name has to decide.
    std::copy(clsid.begin(), clsid.end(), root.begin() + 0x50);
    Bytes entry(128, 0);
    for (std::size_t i = 0; i < stream.size(); ++i) entry[2 * i] = static_cast<std::uint8_t>(stream[i]);
    entry[0x40] = static_cast<std::uint8_t>((stream.size() + 1) * 2);
    // Two 128-byte entries plus 256 zero bytes fill exactly one 512-byte directory sector.
    return cat({b, root, entry, zeros(256)});
}
// The class id that the doc_by_class_id row maps to doc even though its stream is named "Data".
const Bytes kWordId = raw({0x06, 0x09, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46});
const Bytes kNoId = zeros(16);

struct TypeCase {
    const char* name;
    Bytes bytes;
    // extension is nullptr for rows that must not be recognised. mime is compared only when a row
    // sets it.
    const char* extension;  // nullptr: not recognised
    const char* mime = nullptr;
};

// Gives each instance its row name, so a failure names the row.
std::string case_name(const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; }

class Detection : public ::testing::TestWithParam<TypeCase> {};

TEST_P(Detection, AnswersTheFirstMatchingRow) {
    const auto& c = GetParam();
    const FileType* t = detect_file_type(c.bytes);
    if (!c.extension) {
        // The message is built only when the expectation fails, which is exactly when t is
        // non-null, so the dereference never happens on nullptr.
        EXPECT_EQ(t, nullptr) << "recognised as " << t->extension;
        return;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->extension, c.extension);
    if (c.mime) {
        EXPECT_EQ(t->mime, c.mime);
    }
}

// Rows named "_before_" or "_not_" pin the table order: the epub, odt and ora mimetype entries
// beat plain zip, cr2 beats tif, heif and avif beat mp4, opus beats ogg, deb beats ar, AMR beats
// the shell "#!" row, and a class file beats a fat Mach-O with the same first four bytes. Text
// such as svg, json, or prose starting with "BM" is unrecognised, and so are an empty buffer and a
// png cut to four bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, Detection,
    ::testing::Values(
        TypeCase{"wasm", raw({0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}), "wasm", "application/wasm"},
        TypeCase{"elf", cat({str("\x7F" "ELF"), raw({2, 1, 1}), zeros(57)}), "elf", "application/x-executable"},
        TypeCase{"exe", cat({str("MZ"), zeros(62)}), "exe", "application/vnd.microsoft.portable-executable"},
        TypeCase{"class", raw({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34}), "class", "application/java"},
        TypeCase{"llvm_bitcode", raw({'B', 'C', 0xC0, 0xDE}), "bc"},
        TypeCase{"mach_o", cat({raw({0xCF, 0xFA, 0xED, 0xFE}), zeros(12)}), "mach"},
        TypeCase{"mach_o_fat_not_class", raw({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), "mach"},
        TypeCase{"dex", str(std::string_view("dex\n035\0", 8)), "dex"},
        TypeCase{"dey", str(std::string_view("dey\n036\0", 8)), "dey"},
        TypeCase{"der", raw({0x30, 0x82, 0x01, 0x0A}), "der", "application/x-x509-ca-cert"},
        TypeCase{"coff_object", cat({le16(0x8664), le16(3), zeros(12), le16(0), le16(0)}), "obj"},
        TypeCase{"pem", str("-----BEGIN CERTIFICATE-----\n"), "pem"},
        TypeCase{"epub_before_zip", zip_entry("mimetype", "application/epub+zip"), "epub", "application/epub+zip"},
        TypeCase{"mobi", cat({zeros(60), str("BOOKMOBI")}), "mobi"},
        TypeCase{"jpeg", raw({0xFF, 0xD8, 0xFF, 0xE0}), "jpg", "image/jpeg"},
        TypeCase{"jp2", raw({0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}), "jp2"},
        TypeCase{"png", raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "png", "image/png"},
        TypeCase{"gif", str("GIF89a"), "gif"},
        TypeCase{"webp", cat({str("RIFF"), le32(4), str("WEBPVP8 ")}), "webp"},
        TypeCase{"cr2_before_tif", cat({str("II*"), raw({0}), le32(16), str("CR"), raw({2, 0})}), "cr2",
                 "image/x-canon-cr2"},
        TypeCase{"tif", cat({str("MM"), raw({0, 0x2A}), be32(8)}), "tif", "image/tiff"},
        TypeCase{"bmp", cat({str("BM"), zeros(12), le32(40), zeros(12)}), "bmp"},
        TypeCase{"bm_text_not_bmp", str("BMW drivers handbook, page one"), nullptr},
        TypeCase{"jxr", raw({'I', 'I', 0xBC, 0x01}), "jxr"},
        TypeCase{"psd", str("8BPS"), "psd"},
        TypeCase{"ico", raw({0, 0, 1, 0, 1, 0}), "ico"},
        TypeCase{"heif_before_mp4", ftyp("heic", {"mif1", "heic"}), "heif", "image/heif"},
        TypeCase{"heif_by_compatible", ftyp("mif1", {"mif1", "heic"}), "heif"},
        TypeCase{"avif_before_mp4", ftyp("avif", {"avif", "mif1", "miaf", "mp41"}), "avif", "image/avif"},
        TypeCase{"avif_by_compatible", ftyp("mif1", {"avif", "mif1"}), "avif"},
        TypeCase{"jxl", raw({0xFF, 0x0A, 0xFA}), "jxl"},
        TypeCase{"ora", zip_entry("mimetype", "image/openraster"), "ora"},
        TypeCase{"djvu", cat({str("AT&TFORM"), be32(100), str("DJVU")}), "djvu"},
        TypeCase{"mp4", ftyp("isom", {"isom", "iso2", "mp41"}), "mp4", "video/mp4"},
        TypeCase{"m4v", ftyp("M4V ", {"M4V ", "mp42"}), "m4v"},
        TypeCase{"mkv", ebml("matroska"), "mkv", "video/x-matroska"},
        TypeCase{"webm_not_mkv", ebml("webm"), "webm", "video/webm"},
        TypeCase{"ebml_other_doctype", ebml("other"), nullptr},
        TypeCase{"mov", ftyp("qt  ", {"qt  "}), "mov"},
        TypeCase{"avi", cat({str("RIFF"), le32(4), str("AVI LIST")}), "avi"},
        TypeCase{"wmv", raw({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE,
                             0x6C}),
                 "wmv"},
        TypeCase{"mpg", raw({0, 0, 1, 0xBA, 0x44}), "mpg"},
        TypeCase{"flv", raw({'F', 'L', 'V', 1, 5}), "flv"},
        TypeCase{"midi", str("MThd"), "midi"},
        TypeCase{"mp3_id3", cat({str("ID3"), raw({4, 0, 0}), zeros(4)}), "mp3", "audio/mpeg"},
        TypeCase{"mp3_frame", raw({0xFF, 0xFB, 0x90, 0x64}), "mp3"},
        TypeCase{"m4a", ftyp("M4A ", {"M4A ", "mp42", "isom"}), "m4a", "audio/m4a"},
        TypeCase{"opus_before_ogg", cat({str("OggS"), zeros(24), str("OpusHead")}), "opus", "audio/opus"},
        TypeCase{"ogg", cat({str("OggS"), zeros(24), str("\x01vorbis")}), "ogg", "audio/ogg"},
        TypeCase{"flac", str("fLaC"), "flac"},
        TypeCase{"wav", cat({str("RIFF"), le32(36), str("WAVEfmt ")}), "wav"},
        TypeCase{"amr", str("#!AMR\n"), "amr"},
        TypeCase{"aac_adts", raw({0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}), "aac"},
        TypeCase{"aiff", cat({str("FORM"), be32(4), str("AIFF")}), "aiff"},
        TypeCase{"dsf", cat({str("DSD "), le32(28), le32(0)}), "dsf"},
        TypeCase{"ape", cat({str("MAC "), raw({0x96, 0x0F})}), "ape"},
        TypeCase{"woff", cat({str("wOFF"), be32(0x00010000)}), "woff", "application/font-woff"},
        TypeCase{"woff2", cat({str("wOF2"), be32(0x00010000)}), "woff2", "application/font-woff"},
        TypeCase{"ttf", raw({0, 1, 0, 0, 0, 0x0A}), "ttf", "application/font-sfnt"},
        TypeCase{"otf", cat({str("OTTO"), raw({0, 0x0A})}), "otf"},
        TypeCase{"doc_by_class_id", ole(kWordId, u"Data"), "doc", "application/msword"},
        TypeCase{"doc_by_stream", ole(kNoId, u"WordDocument"), "doc"},
        TypeCase{"docx_before_zip", ooxml("word/document.xml"), "docx",
                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        TypeCase{"xls", ole(kNoId, u"Workbook"), "xls", "application/vnd.ms-excel"},
        TypeCase{"xlsx", ooxml("xl/workbook.xml"), "xlsx"},
        TypeCase{"ppt", ole(kNoId, u"PowerPoint Document"), "ppt", "application/vnd.ms-powerpoint"},
        TypeCase{"pptx", ooxml("ppt/presentation.xml"), "pptx"},
        TypeCase{"odt_by_mimetype", zip_entry("mimetype", "application/vnd.oasis.opendocument.text"), "odt"},
        TypeCase{"ods", zip_entry("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), "ods"},
        TypeCase{"odp", zip_entry("mimetype", "application/vnd.oasis.opendocument.presentation"), "odp"},
        TypeCase{"zip", zip_entry("a.txt", "hello"), "zip", "application/zip"},
        TypeCase{"zip_with_word_folder_only", zip_entry("word/notes.txt", "x"), "zip"},
        TypeCase{"tar", cat({zeros(257), str(std::string_view("ustar\0", 6))}), "tar"},
        TypeCase{"rar", raw({'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}), "rar"},
        TypeCase{"gz", raw({0x1F, 0x8B, 0x08}), "gz"},
        TypeCase{"bz2", str("BZh91AY"), "bz2"},
        TypeCase{"7z", raw({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), "7z"},
        TypeCase{"xz", raw({0xFD, '7', 'z', 'X', 'Z', 0x00}), "xz"},
        TypeCase{"pdf", str("%PDF-1.7\n"), "pdf", "application/pdf"},
        TypeCase{"swf", cat({str("FWS"), raw({10}), le32(100)}), "swf"},
        TypeCase{"rtf", str("{\\rtf1\\ansi"), "rtf"},
        TypeCase{"eot", cat({le32(100), le32(50), raw({0, 0, 1, 0}), zeros(22), raw({0x4C, 0x50})}), "eot",
                 "application/octet-stream"},
        TypeCase{"ps", str("%!PS-Adobe-3.0"), "ps"},
        TypeCase{"sqlite", str(std::string_view("SQLite format 3\0", 16)), "sqlite"},
        TypeCase{"nes", raw({'N', 'E', 'S', 0x1A}), "nes"},
        TypeCase{"crx", str("Cr24"), "crx"},
        TypeCase{"cab", cat({str("MSCF"), zeros(4)}), "cab"},
        TypeCase{"deb_before_ar", str("!<arch>\ndebian-binary   "), "deb", "application/vnd.debian.binary-package"},
        TypeCase{"ar", str("!<arch>\nlibfoo.o/       "), "ar", "application/x-unix-archive"},
        TypeCase{"compress", raw({0x1F, 0x9D, 0x90}), "Z"},
        TypeCase{"lzip", str("LZIP\x01"), "lz"},
        TypeCase{"rpm", raw({0xED, 0xAB, 0xEE, 0xDB}), "rpm"},
        TypeCase{"dicom", cat({zeros(128), str("DICM")}), "dcm"},
        TypeCase{"zstd", raw({0x28, 0xB5, 0x2F, 0xFD}), "zst"},
        TypeCase{"ole_other_is_msi", ole(kNoId, u"Other"), "msi", "application/x-ole-storage"},
        TypeCase{"cpio", str("070701000000"), "cpio"},
        TypeCase{"html_doctype", str("<!DOCTYPE html><html></html>"), "html", "text/html"},
        TypeCase{"html_after_blanks", str("  \n<html lang=\"en\">"), "html"},
        TypeCase{"xml", str("<?xml version=\"1.0\"?><a/>"), "xml", "text/xml"},
        TypeCase{"shell", str("#!/bin/sh\necho hi\n"), "sh", "text/x-shellscript"},
        TypeCase{"amr_before_shell", str("#!AMR-WB\n"), "amr"},
        TypeCase{"plain_text", str("just some words\n"), nullptr},
        TypeCase{"svg", str("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), nullptr},
        TypeCase{"json", str("{\"a\":1}"), nullptr},
        TypeCase{"empty", Bytes{}, nullptr},
        TypeCase{"png_truncated", raw({0x89, 'P', 'N', 'G'}), nullptr},
        TypeCase{"ftyp_unknown_brand", ftyp("abcd"), nullptr}),
    case_name);

TEST(DetectionTable, HasItsRowsInOrder) {
    auto table = file_type_table();
    // 93 rows, with wasm first, dll at index 3 and sh last. Since the shell row is last, every
    // binary row is tried before it.
    ASSERT_EQ(table.size(), 93u);
    EXPECT_EQ(table.front().extension, "wasm");
    EXPECT_EQ(table[3].extension, "dll");
    EXPECT_EQ(table.back().extension, "sh");
    // shared tests answer the first row
    EXPECT_EQ(detect_file_type(bytes_of("MZ\x90"))->extension, "exe");
}

class GetFileType : public DataDirTest {};

// With the whole buffer, the class id in the late directory sector is seen and the answer is doc.
// From a path only the first 8192 bytes are read, so just the OLE header matches and the generic
// msi row answers.
TEST_F(GetFileType, ReadsOnlyTheFirst8192BytesOfAPath) {
    // the Word class id sits in a directory sector past 8 KiB
    const Bytes doc = ole(kWordId, u"Data", 20);
    ASSERT_GT(doc.size(), 8192u);
    write_bytes(root / "late.doc", doc);
    // The first field selects a path input. false means the content vector is used and the path
    // string is ignored.
    auto by_content = get_file_type(FileTypeInput{false, "", doc});
    ASSERT_TRUE(by_content) << by_content.error();
    EXPECT_EQ(by_content->extension, "doc");
    auto by_path = get_file_type(FileTypeInput{true, (root / "late.doc").string(), {}});
    ASSERT_TRUE(by_path) << by_path.error();
    EXPECT_EQ(by_path->extension, "msi");
}

// Successful bodies are JSON with mimeType before extension. Plain text, an empty file and an
// empty content array all give the fixed unrecognised text. I/O errors give the bare OS message,
// with no prefix as upload and caching add.
TEST_F(GetFileType, AnswersThroughTheCommand) {
    write_bytes(root / "img", raw({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}));
    write_text(root / "text", "hello");
    write_bytes(root / "empty", {});
    struct Row {
        ipc::Json file;
        bool ok;
        std::string expected;
    };
    const Row rows[] = {
        {{{"path", (root / "img").string()}}, true, R"({"mimeType":"image/png","extension":"png"})"},
        {{{"content", {0xFF, 0xD8, 0xFF, 0xDB}}}, true, R"({"mimeType":"image/jpeg","extension":"jpg"})"},
        {{{"path", (root / "text").string()}}, false, "无法识别文件类型"},
        {{{"path", (root / "empty").string()}}, false, "无法识别文件类型"},
        {{{"content", ipc::Json::array()}}, false, "无法识别文件类型"},
        {{{"path", (root / "missing").string()}}, false, "No such file or directory (os error 2)"},
        {{{"path", root.string()}}, false, "Is a directory (os error 21)"},
    };
    for (const auto& row : rows) {
        auto r = run_command("get_file_type", request({{"file", row.file}}), nullptr);
        EXPECT_EQ(r.ok, row.ok) << row.file.dump();
        EXPECT_EQ(r.body, row.expected) << row.file.dump();
    }
}

// Opening a FIFO for reading blocks until a writer appears, so a file type check that opened it
// would hang; the file is refused as not regular instead.
TEST_F(GetFileType, RefusesAFifoInsteadOfWaiting) {
    const auto fifo = root / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer is ever opened on the pipe, so the test would stall here if the file were opened.
    auto r = get_file_type(FileTypeInput{true, fifo.string(), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a regular file");
}

}  // namespace
}  // namespace pondle::files::test
