// The web tools against local fakes: a search service that serves saved and
// crafted results pages, and a site with JSON, HTML, errors, redirects, a GBK
// page and pages that never end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "tests/testkit/serve.h"
#include "tests/testkit/testkit.h"
#include "tools/desktop_tools.h"
#include "tools/web.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- text helpers

TEST(PercentEncoding, EncodesEveryByteButUnreservedOnes) {
    // Each UTF-8 byte of the two characters becomes its own uppercase %XX triple, and the space
    // becomes %20 rather than '+'.
    EXPECT_EQ(percent_encode("北京 天气"), "%E5%8C%97%E4%BA%AC%20%E5%A4%A9%E6%B0%94");
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    // Delimiters that would split or extend a query string ('+', '/', '?', '=', '&') are encoded
    // too, so a query can only ever fill its own parameter.
    EXPECT_EQ(percent_encode("a+b/c?d=e&f"), "a%2Bb%2Fc%3Fd%3De%26f");
    EXPECT_EQ(percent_encode(""), "");
}

// The cases show the decoding rules: lowercase hex is accepted, '+' becomes a space, a '%' without
// two hex digits is kept as written, and scanning goes on after a bad pair so "%41" still becomes
// "A". A byte that is not valid UTF-8 becomes the three bytes of U+FFFD.
TEST(PercentEncoding, DecodesLeftToRightAndRepairsBadUtf8) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%E5%8C%97%E4%BA%AC", "北京"},
        {"%e4%bd%a0", "你"},
        {"a+b", "a b"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"%FF", "\xEF\xBF\xBD"},
        {"https%3A%2F%2Fexample.com%2Fa%3Fb%3D1", "https://example.com/a?b=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// "<head" is matched as a prefix, so "<header>" opens a head element that runs to the first
// "</head>". An unclosed script loses only its tags. Entities are replaced one pass after another,
// so "&amp;lt;" becomes "&lt;" and then "<", while "&nbsp;" is handled before "&amp;" and so
// survives as text.
TEST(HtmlToText, TableOfPages) {
    struct Case {
        const char* name;
        const char* html;
        const char* text;
    } cases[] = {
        {"script gone, blank lines folded", "<p>First</p>\n\n\n\n<script>var x = '<b>';</script><p>Second</p>",
         "First\n\nSecond\n"},
        {"every dropped element, any case",
         "<HEAD><title>T</title></HEAD><Style>p{}</STYLE><noscript>n</noscript><svg><text>s</text></svg>Body",
         "Body\n"},
        {"<head also matches longer names", "<header>Nav</header><p>Text</p></head>tail", "tail\n"},
        {"unclosed script is kept as text", "<script>var a;<p>x</p>", "var a; x\n"},
        {"entities replaced one after another", "&amp;lt;b&amp;gt;&quot;q&quot; &#39;s&#x27; &copy;",
         "<b>\"q\" 's' &copy;\n"},
        {"&nbsp; is replaced before &amp;", "a&amp;nbsp;b", "a&nbsp;b\n"},
        {"stray > becomes a blank", "a>b", "a b\n"},
        {"unterminated tag drops the rest", "a<b c", "a\n"},
        {"CRLF lines and leading blank lines", "\r\n\r\n  a  \r\n\r\n\r\nb\r\n", "a\n\nb\n"},
        {"unicode white space trimmed", "\xE3\x80\x80中文\xC2\xA0\n", "中文\n"},
        {"empty", "", ""},
    };
    // The case name is printed with each failure, so a broken row can be found among the others.
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

// The conversion as it is defined: every removal searches the whole text again from
// its start and rebuilds it. Slow, and obviously right; the fast one must agree.
std::string reference_html_to_text(std::string s) {
    // Only ASCII letters are lowered, so the UTF-8 bytes of other text keep their values and
    // positions.
    auto lower = [](std::string t) {
        for (char& c : t)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return t;
    };
    for (std::string name : {"script", "style", "noscript", "svg", "head"}) {
        while (true) {
            // The text is lowered again on every round because each removal shortens s and shifts
            // every later position.
            std::string l = lower(s);
            size_t a = l.find("<" + name);
            if (a == std::string::npos) break;
            // The search starts at a, so a closing tag that comes before the opener is never
            // paired with it.
            size_t b = l.find("</" + name + ">", a);
            // With no closing tag the loop stops for this name, and the opener is later stripped
            // as an ordinary tag.
            if (b == std::string::npos) break;
            // "</" + name + ">" is name.size() + 3 long, so for "script" 9 bytes are skipped past
            // b. The whole element is replaced by a single blank.
            s = s.substr(0, a) + " " + s.substr(b + name.size() + 3);
        }
    }
    std::string t;
    bool skip = false;
    // Everything from '<' up to the next '>' is dropped. Every '>', including a stray one, adds a
    // blank, and a '<' that is never closed drops the rest of the text.
    for (char c : s) {
        if (c == '<') skip = true;
        else if (c == '>') skip = false, t += ' ';
        else if (!skip) t += c;
    }
    // The order of this list is part of the definition: "&nbsp;" is replaced before "&amp;" can
    // create a new one.
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"},
             {"&#39;", "'"}}) {
        std::string r;
        size_t pos = 0, at;
        while ((at = t.find(from, pos)) != std::string::npos) r += t.substr(pos, at - pos) + to, pos = at + from.size();
        t = r + t.substr(pos);
    }
    std::string out;
    // Starting as if a blank line came before means leading blank lines are dropped, and any run
    // of blank lines becomes a single empty line.
    bool prev_empty = true;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t nl = t.find('\n', pos);
        std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Only ASCII blanks are trimmed here. The generated pieces contain no Unicode blanks, so
        // this still agrees with the fast conversion.
        size_t b = line.find_first_not_of(" \t\r\f\v"), e = line.find_last_not_of(" \t\r\f\v");
        line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
        if (!line.empty()) out += line + "\n", prev_empty = false;
        else if (!prev_empty) out += "\n", prev_empty = true;
        // A last line without a newline still ends with "\n" when it is not empty, so "a" becomes
        // "a\n".
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// The seed is fixed, so any failing page comes back on every run. ASSERT stops at the first
// mismatch and prints that page.
TEST(HtmlToText, AgreesWithTheDefinitionOnGeneratedPages) {
    // The pieces mix tag case and put "<header>" next to "<head>". They also split entities into
    // "&" and "amp;", so that entities can appear across piece boundaries.
    const std::vector<std::string> pieces = {
        "<script>",  "</script>", "<SCRIPT type=x>", "</Script>", "<style>",   "</style>", "<noscript>",
        "</noscript>", "<svg>",   "</svg>",        "<head>",    "</head>",   "<header>", "<p>",
        "</p>",      "<",         ">",             "&amp;",     "&lt;",      "&gt;",     "&nbsp;",
        "&quot;",    "&#39;",     "&#x27;",        "&",         "amp;",      "lt;",      "\n",
        "\r\n",      "  ",        "\t",            "text",      "中文",      "x",        "<a href=\"u\">",
    };
    // This is 3000 pages of 0 to 39 pieces each.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        std::string page;
        int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) page += pieces[rng() % pieces.size()];
        ASSERT_EQ(html_to_text(page), reference_html_to_text(page)) << "page: " << page;
    }
}

// The charset parameter is read whatever its case or spacing, and with or without quotes. Without
// one the body is taken as UTF-8, invalid bytes become U+FFFD, and an unknown charset leaves valid
// UTF-8 as it is.
TEST(DecodeBody, ReadsTheCharsetOfTheContentType) {
    struct Case {
        std::string body;
        const char* type;
        const char* text;
    } cases[] = {
        {"\xC4\xE3\xBA\xC3", "text/html; charset=GBK", "你好"},
        {"\xC4\xE3\xBA\xC3", "text/html;charset=\"gb2312\"", "你好"},
        {"\xC4\xE3\xBA\xC3", "text/html; Charset=gb18030", "你好"},
        {"caf\xE9", "text/plain; charset=iso-8859-1", "café"},
        {"你好", "text/html; charset=utf-8", "你好"},
        {"你好", "", "你好"},
        {"ok\xFF", "text/html", "ok\xEF\xBF\xBD"},
        {"ok", "text/html; charset=no-such-charset", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.type), c.text) << c.type;
}

// A page that names its charset only in its own <meta>: the header wins where
// it names one, the meta is read otherwise, in both of its forms.
TEST(DecodeBody, ReadsTheCharsetAPageNamesInItsMeta) {
    struct Case {
        std::string body;
        const char* type;
        std::string text;
    } cases[] = {
        {"<meta charset=gb2312><p>\xC4\xE3\xBA\xC3</p>", "text/html", "<meta charset=gb2312><p>你好</p>"},
        {"<META CHARSET=\"GBK\">\xC4\xE3", "", "<META CHARSET=\"GBK\">你"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\xBA\xC3", "text/html",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">好"},
        {"<meta charset=utf-8>你好", "text/html", "<meta charset=utf-8>你好"},
        {"<meta charset=gb2312>你好", "text/html; charset=utf-8", "<meta charset=gb2312>你好"},
        {"<meta name=x>ok\xFF", "text/html", "<meta name=x>ok\xEF\xBF\xBD"},
        {std::string(5000, ' ') + "<meta charset=gb2312>ok", "text/html", std::string(5000, ' ') + "<meta charset=gb2312>ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.type), c.text) << c.body.substr(0, 60);
    // The meta in the head is used to decode the body, and the head itself is then dropped by
    // html_to_text.
    EXPECT_EQ(html_to_text(decode_body("<html><head><meta charset=\"gb2312\"><title>t</title></head><body>\xD6\xD0\xCE\xC4</body></html>", "text/html")),
              "中文\n");
}

// ---------------------------------------------------------------- fake servers

class FakeServer {
public:
    FakeServer() {
        // The port is chosen on the loopback at construction, so base() is usable as soon as the
        // object exists.
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::make_unique<testkit::Serving>(server_);
    }
    ~FakeServer() {
        // The flag is raised before serving stops, so that the chunked providers of endless
        // responses stop writing and their streams can end.
        stopping_ = true;
        serving_.reset();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Server& server() { return server_; }
    // The flag is public and atomic because the handlers read it on server threads while the test
    // thread sets it.
    std::atomic<bool> stopping_{false};

private:
    httplib::Server server_;
    int port_ = 0;
    std::unique_ptr<testkit::Serving> serving_;
};

std::string results_entry(const std::string& href, const std::string& title, const std::string& snippet) {
    std::string entry = "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"" + href + "\">" +
                        title + "</a></h2>";
    // An empty snippet leaves out the snippet link altogether, which gives an entry that has a
    // title but no snippet.
    if (!snippet.empty()) entry += "<a class=\"result__snippet\" href=\"" + href + "\">" + snippet + "</a>";
    return entry + "</div>\n";
}

// Twelve entries: the second has no title, the third a redirect address with
// further parameters, the fourth no snippet.
std::string crafted_results_page() {
    std::string page = "<html><body>\n";
    for (int i = 1; i <= 12; ++i) {
        std::string n = std::to_string(i);
        std::string href = "https://site" + n + ".example/page";
        std::string title = "Title " + n;
        std::string snippet = "Snippet &amp; more " + n;
        // A title made only of blanks counts as no title.
        if (i == 2) title = "  ";
        if (i == 3) href = "//duckduckgo.com/l/?uddg=https%3A%2F%2Fdocs.example%2Fa%3Fx%3D1%26y%3D%E4%B8%AD&amp;rut=abc&ex=1";
        if (i == 4) snippet = "";
        page += results_entry(href, title, snippet);
    }
    return page + "</body></html>";
}

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary home points the "search" host at the fake server.
        testkit::write_text(home_.file("hosts.json"), json{{"search", fake_.base()}}.dump());
        fake_.server().Get("/html/", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on a server thread while the test reads the captured fields, so
            // both sides take this mutex.
            std::lock_guard lock(mutex_);
            query_ = req.get_param_value("q");
            raw_target_ = req.target;
            agent_ = req.get_header_value("User-Agent");
            // The query chooses the reply: a saved page, the crafted page, a 503, or a page with
            // no results.
            if (query_ == "foo")
                res.set_content(testkit::read_text(KELVO_FIXTURES "/ddg_html_foo.euske-lofi.html"), "text/html");
            else if (query_ == "crafted")
                res.set_content(crafted_results_page(), "text/html; charset=utf-8");
            else if (query_ == "broken")
                res.status = 503;
            else
                res.set_content("<html><body>No results.</body></html>", "text/html");
        });
    }
    testkit::TempHome home_;
    FakeServer fake_;
    std::mutex mutex_;
    std::string query_, raw_target_, agent_;
};

TEST_F(SearchTest, SavedResultsPageGivesEightNumberedResults) {
    auto result = tool_web_search(json{{"query", "foo"}});
    ASSERT_TRUE(result) << result.error();
    // Each result is a number and title, then the address and the snippet, each indented three
    // spaces. The doubled space inside the snippet is kept.
    EXPECT_TRUE(result->starts_with(
        "「foo」搜索结果:\n"
        "1. Foo Fighters - Wikipedia\n"
        "   https://en.wikipedia.org/wiki/Foo_Fighters\n"
        "   Foo  Fighters are a rock band formed in 1994 by former Nirvana drummer Dave Grohl."))
        << *result;
    EXPECT_NE(result->find("\n2. foo | Meaning & Origin - Dictionary.com\n   https://www.dictionary.com/e/tech-science/foo/\n"
                           "   Foo  is a term used in computer programming"),
              std::string::npos)
        << *result;
    // The saved page yields exactly eight results: an eighth is present and no ninth.
    EXPECT_NE(result->find("\n8. "), std::string::npos);
    EXPECT_EQ(result->find("\n9. "), std::string::npos);
}

// Entry 2 is skipped without using a number, so Title 3 is number 2. Entry 4 gets an empty
// indented snippet line. Eight results therefore end at Title 9.
TEST_F(SearchTest, CraftedPageSkipsUntitledEntriesWithoutUsingANumber) {
    auto result = tool_web_search(json{{"query", "crafted"}});
    ASSERT_TRUE(result) << result.error();
    std::string expected = "「crafted」搜索结果:\n"
                           "1. Title 1\n   https://site1.example/page\n   Snippet & more 1\n"
                           "2. Title 3\n   https://docs.example/a?x=1&y=中\n   Snippet & more 3\n"
                           "3. Title 4\n   https://site4.example/page\n   \n"
                           "4. Title 5\n   https://site5.example/page\n   Snippet & more 5\n";
    EXPECT_TRUE(result->starts_with(expected)) << *result;
    // The last result has no trailing newline.
    EXPECT_TRUE(result->ends_with("8. Title 9\n   https://site9.example/page\n   Snippet & more 9")) << *result;
}

TEST_F(SearchTest, SendsTheEncodedQueryWithTheBrowserAgent) {
    auto result = tool_web_search(json{{"query", "北京 天气"}});
    ASSERT_TRUE(result) << result.error();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(query_, "北京 天气");
    // The raw target shows the query percent-encoded with %20 for the space, while the server
    // decodes it back.
    EXPECT_EQ(raw_target_, "/html/?q=%E5%8C%97%E4%BA%AC%20%E5%A4%A9%E6%B0%94");
    EXPECT_EQ(agent_, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
}

TEST_F(SearchTest, EmptyOrFailingServiceIsAnEmptySuccess) {
    for (const char* query : {"nothing", "broken"}) {
        auto result = tool_web_search(json{{"query", query}});
        ASSERT_TRUE(result) << result.error();
        // An empty results page and a 503 both give the same successful hint text rather than an
        // error.
        EXPECT_EQ(*result, std::string("「") + query + "」没搜到结果(或搜索服务暂时不可用),可换 web_fetch 直接访问已知网址");
    }
}

TEST(Search, UnreachableServiceFailsTheRequest) {
    testkit::TempHome home;
    // Nothing listens on port 1 of the loopback: the connection is refused at once.
    testkit::write_text(home.file("hosts.json"), json{{"search", "http://127.0.0.1:1"}}.dump());
    auto result = tool_web_search(json{{"query", "x"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("搜索请求失败: ")) << result.error();
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = fake_.server();
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            // The leading blanks are deliberate: a JSON body is returned exactly as served.
            res.set_content("  {\"a\":1}", "application/json");
        });
        s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
            agent_ = req.get_header_value("User-Agent");
            res.set_content(
                "<html><head><title>T</title><script>alert('x')</script></head><body><h1>Hello &amp; welcome</h1>"
                "<script>var hidden = 1;</script><p>Second line</p></body></html>",
                "text/html");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<h1>Not Found</h1>", "text/html");
        });
        // /hop1 redirects to /hop2, /hop2 to /hop3, and /hop3 to /page, which makes three
        // redirects before content.
        for (int i = 1; i <= 3; ++i)
            s.Get("/hop" + std::to_string(i), [i](const httplib::Request&, httplib::Response& res) {
                res.set_redirect(i < 3 ? "/hop" + std::to_string(i + 1) : "/page");
            });
        // This redirects to itself forever, so following it can only end in failure.
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        s.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>\xD6\xD0\xCE\xC4\xCD\xF8\xD2\xB3</p>", "text/html; charset=GBK");
        });
        s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            // It sends 8192-byte chunks until the fixture is stopping or a write fails, so the
            // body never ends by itself.
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
                static const std::string chunk(8192, 'x');
                return !fake_.stopping_ && sink.write(chunk.data(), chunk.size());
            });
        });
        s.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(20ms);
                // It sends eight bytes every 20 ms without end, so the headers arrive quickly but
                // the body never finishes.
                return !fake_.stopping_ && sink.write("<p>.</p>", 8);
            });
        });
    }
    Result<std::string> fetch(const std::string& path, WebLimits limits = {}) {
        return web_fetch(json{{"url", fake_.base() + path}}, limits);
    }
    FakeServer fake_;
    std::string agent_;
};

TEST_F(FetchTest, JsonIsKeptUnchanged) {
    auto result = fetch("/json");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "HTTP 200 " + fake_.base() + "/json\n  {\"a\":1}");
}

TEST_F(FetchTest, HtmlBecomesTextWithoutScripts) {
    auto result = fetch("/page");
    ASSERT_TRUE(result) << result.error();
    // The head, with its title and script, goes away. "</h1>", the blank left by the removed
    // script and "<p>" give the three spaces between the two phrases.
    EXPECT_EQ(*result, "HTTP 200 " + fake_.base() + "/page\nHello & welcome   Second line\n");
    // The fetch agent carries a suffix that the search agent does not.
    EXPECT_EQ(agent_, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Kelvo/0.1");
}

TEST_F(FetchTest, ErrorStatusIsASuccessShowingIt) {
    auto result = fetch("/missing");
    ASSERT_TRUE(result) << result.error();
    // A 404 is still a successful result: the status shows in the first line and the body is
    // converted as usual.
    EXPECT_EQ(*result, "HTTP 404 " + fake_.base() + "/missing\nNot Found\n");
}

TEST_F(FetchTest, FollowsRedirectsButShowsTheAddressAsGiven) {
    auto result = fetch("/hop1");
    ASSERT_TRUE(result) << result.error();
    // The first line names /hop1 as requested, although the content comes from /page.
    EXPECT_EQ(*result, "HTTP 200 " + fake_.base() + "/hop1\nHello & welcome   Second line\n");

    auto looping = fetch("/loop");
    ASSERT_FALSE(looping);
    EXPECT_TRUE(looping.error().starts_with("请求失败: ")) << looping.error();
}

TEST_F(FetchTest, GbkPageIsDecoded) {
    auto result = fetch("/gbk");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "HTTP 200 " + fake_.base() + "/gbk\n中文网页\n");
}

TEST_F(FetchTest, EndlessPageIsReadOnlyUpToTheBound) {
    WebLimits limits;
    limits.max_body = 100'000;
    auto result = fetch("/endless", limits);
    ASSERT_TRUE(result) << result.error();
    std::string header = "HTTP 200 " + fake_.base() + "/endless\n";
    ASSERT_TRUE(result->starts_with(header));
    // 100,000 characters kept, then cut in the middle to 24,000 for the model.
    std::string expected = header + std::string(16000, 'x') + "\n…[输出过长,中间已截断]…\n" + std::string(7999, 'x') + "\n";
    EXPECT_TRUE(*result == expected) << "got " << result->size() << " bytes";
}

TEST_F(FetchTest, PageThatOutlastsTheTimeLimitFails) {
    WebLimits limits;
    // 400 ms is far shorter than the drip page, which never ends, so the limit is reached after
    // the response has started.
    limits.fetch_total = 400ms;
    auto result = fetch("/drip", limits);
    ASSERT_FALSE(result);
    // The answer had begun: the body could not be read, which is not a failed request.
    EXPECT_FALSE(result.error().starts_with("请求失败")) << result.error();
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
}

TEST(Fetch, BadAddressesFailAsRequests) {
    // The three addresses are malformed, use a scheme other than HTTP, and point at a port that
    // refuses connections. All three count as failed requests.
    for (const char* url : {"not a url", "file:///etc/passwd", "http://127.0.0.1:1/"}) {
        auto result = tool_web_fetch(json{{"url", url}});
        ASSERT_FALSE(result) << url;
        EXPECT_TRUE(result.error().starts_with("请求失败: ")) << url << ": " << result.error();
    }
}

TEST(WebTools, MissingArguments) {
    EXPECT_EQ(tool_web_search(json::object()).error(), "缺 query");
    // A query that is not a string counts as missing, and a null url does the same below.
    EXPECT_EQ(tool_web_search(json{{"query", 5}}).error(), "缺 query");
    EXPECT_EQ(tool_web_fetch(json::object()).error(), "缺 url");
    EXPECT_EQ(tool_web_fetch(json{{"url", nullptr}}).error(), "缺 url");
}

}  // namespace
