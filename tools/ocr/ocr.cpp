// ocr IMAGE: prints the text lines found in the image (Simplified Chinese and
// English), one per line, followed by one line feed. Exit status 0 after printing,
// also when nothing was found; 1 without an argument, when the image cannot be
// read, or when recognition fails.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests a code point against fixed inclusive ranges; tidy_line treats a code point in any of them
// as a wide character.
bool is_wide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Decodes UTF-8 into code points without checking continuation bytes; a lead byte that fits no
// pattern becomes a one-byte code point of its own value. For the bytes C3 A9 the top three bits
// are 110, so n is 2 and the lead keeps 0xC3 & 0x1F = 3; then (3 << 6) | 0x29 gives 0xE9.
std::vector<char32_t> decode(const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2,
        // 1110xxxx is 3, 11110xxx is 4.
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        // A sequence cut short by the end of the string keeps only the bits read so far, and the
        // step past the end ends the loop.
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Turns the code points back into UTF-8 by the inverse rule: one byte below 0x80, then two, three
// or four bytes.
std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The Chinese model separates every character by a blank; Chinese is written
// without them, so blanks between two wide characters go. Ends are trimmed.
std::string tidy_line(const std::string& line) {
    std::vector<char32_t> in = decode(line), out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == ' ' && !out.empty() && is_wide(out.back())) {
            size_t j = i;
            while (j < in.size() && in[j] == ' ') ++j;
            // Only a run of spaces (not tabs) that lies between two wide characters is dropped: "中
            // 文" becomes "中文", while "中 a" keeps its space.
            if (j < in.size() && is_wide(in[j])) {
                // Setting i to just before the next wide character lets the loop's ++i land on it,
                // skipping the whole run.
                i = j - 1;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    auto blank = [](char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!out.empty() && blank(out.back())) out.pop_back();
    size_t start = 0;
    while (start < out.size() && blank(out[start])) ++start;
    return encode(std::vector<char32_t>(out.begin() + static_cast<long>(start), out.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    // Silences Leptonica's own messages so only the recognised text reaches the output.
    setMsgSeverity(L_SEVERITY_NONE);
    Pix* loaded = pixRead(argv[1]);
    if (!loaded) return 1;
    // Destroying the image through pixDestroy makes every early return below release it.
    std::unique_ptr<Pix, void (*)(Pix*)> pix(loaded, [](Pix* p) { pixDestroy(&p); });

    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "chi_sim+eng") != 0) return 1;
    // Tesseract's debug output goes to the null device and stays out of the printed text.
    api.SetVariable("debug_file", "/dev/null");
    api.SetImage(pix.get());
    if (api.Recognize(nullptr) != 0) return 1;

    std::string out;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            // A continue in a do-while still reaches it->Next, so a line without text only skips
            // that line.
            if (!raw) continue;
            std::string line = tidy_line(raw.get());
            if (line.empty()) continue;
            if (!out.empty()) out.push_back('\n');
            out += line;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    // The closing line feed is added even when nothing was found, so an empty result is a single
    // "\n".
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    api.End();
    // A failed write of stdout shows up here, turning a print that did not reach its reader into
    // exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
