// The shell and file tools with their exact texts, run against a private home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "tests/tools/tool_env.h"
#include "text/utf8.h"
#include "tools/builtin_tools.h"
#include "tools/catalogue.h"
#include "tools/paths.h"

namespace {

using testkit::read_text;
using testkit::write_text;

// Lines "line1\n" … "lineN\n".
std::string numbered_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line" + std::to_string(i) + "\n";
    return out;
}

class FileTools : public tooltest::ToolHome {};

TEST_F(FileTools, ResolvePathTakesRelativePathsFromHome) {
    // Blank input and a lone "~" (spaces trimmed) give home, and "~\" works like "~/". A relative
    // path lands under home and an absolute one is untouched. "~other" is not expanded as a user
    // name; it is a relative name under home.
    EXPECT_EQ(resolve_path(""), home);
    EXPECT_EQ(resolve_path("  ~  "), home);
    EXPECT_EQ(resolve_path("~/Desktop"), home + "/Desktop");
    EXPECT_EQ(resolve_path("~\\Desktop"), home + "/Desktop");
    EXPECT_EQ(resolve_path("Desktop"), home + "/Desktop");
    EXPECT_EQ(resolve_path("/tmp/x"), "/tmp/x");
    EXPECT_EQ(resolve_path("~other"), home + "/~other");
}

TEST_F(FileTools, MissingOrMistypedArgumentsGiveTheirTexts) {
    struct Case {
        Result<std::string> (*tool)(const json&);
        json args;
        std::string error;
    };
    // A key of the wrong type is reported the same as a missing key, and array arguments are
    // treated as having no keys.
    std::vector<Case> cases = {
        {tool_run_shell, json::object(), "缺 command"},
        {tool_run_shell, {{"command", 5}}, "缺 command"},
        {tool_read_file, {{"path", nullptr}}, "缺 path"},
        {tool_read_file, json::array(), "缺 path"},
        {tool_write_file, {{"content", "x"}}, "缺 path"},
        {tool_write_file, {{"path", "a"}}, "缺 content"},
        {tool_write_file, {{"path", "a"}, {"content", 3}}, "缺 content"},
        {tool_edit_file, {{"path", "a"}, {"new", "x"}}, "缺 old"},
        {tool_edit_file, {{"path", "a"}, {"old", "x"}}, "缺 new"},
        {tool_edit_file, {{"old", "x"}, {"new", "y"}}, "缺 path"},
        {tool_make_dir, json::object(), "缺 path"},
        {tool_find_files, {{"dir", "~"}}, "缺 query"},
        {tool_search_text, {{"query", false}}, "缺 query"},
        {tool_move_file, {{"to", "b"}}, "缺 from"},
        {tool_move_file, {{"from", "a"}}, "缺 to"},
        {tool_trash_path, json::object(), "缺 path"},
    };
    for (const auto& c : cases) {
        auto result = c.tool(c.args);
        ASSERT_FALSE(result) << c.args;
        EXPECT_EQ(result.error(), c.error) << c.args;
    }
}

TEST_F(FileTools, RunShellResultParts) {
    // stdout is trimmed, stderr follows a "[stderr]" line, and "[exit=N]" ends the text. The
    // default cwd is home and a relative cwd is taken from home. The invalid byte \377 becomes
    // U+FFFD (EF BF BD).
    EXPECT_EQ(*tool_run_shell({{"command", "true"}}), "[exit=0]");
    EXPECT_EQ(*tool_run_shell({{"command", "echo '  out  '; echo err >&2; exit 3"}}), "out\n[stderr]\nerr\n[exit=3]");
    EXPECT_EQ(*tool_run_shell({{"command", "pwd"}}), home + "\n[exit=0]");
    std::filesystem::create_directories(in_home("proj"));
    EXPECT_EQ(*tool_run_shell({{"command", "pwd"}, {"cwd", "proj"}}), in_home("proj") + "\n[exit=0]");
    EXPECT_EQ(*tool_run_shell({{"command", "printf '\\377'"}}), "\xEF\xBF\xBD\n[exit=0]");

    // A missing cwd fails the call with the system error text instead of running the command.
    auto missing_dir = tool_run_shell({{"command", "pwd"}, {"cwd", "~/nowhere"}});
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error(), "执行失败: No such file or directory");
}

// Reads the pid the shell wrote; 0 when the file is empty.
pid_t pid_in(const std::string& path) {
    std::string text = read_text(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// timeout_secs 0 is raised to 1 second. Output so far is kept, then the timeout note and
// "[exit=?]". The background sleep started by the command is killed with it, which is checked by
// waiting up to 2 s for its pid to vanish.
TEST_F(FileTools, RunShellTimeOutOfZeroIsOneSecondAndEndsWhatItStarted) {
    auto started = std::chrono::steady_clock::now();
    auto out = tool_run_shell(
        {{"command", "sleep 30 & echo $! > child.pid; echo begun; sleep 20"}, {"timeout_secs", 0}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "begun\n[超时 1s,进程组已杀。需要更久就传 timeout_secs]\n[exit=?]");
    pid_t child = pid_in(in_home("child.pid"));
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testkit::wait_until_gone(child, std::chrono::seconds(2)));
}

// The background sleep inherits the output pipe. The call still returns as soon as the shell
// exits, in under 5 s rather than after 30, and the job is left running, so the test kills it
// itself.
TEST_F(FileTools, RunShellReturnsWhileABackgroundJobRuns) {
    auto started = std::chrono::steady_clock::now();
    auto out = tool_run_shell({{"command", "sleep 30 & echo $! > job.pid; echo serving"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "serving\n[exit=0]");
    pid_t job = pid_in(in_home("job.pid"));
    ASSERT_GT(job, 0);
    EXPECT_TRUE(testkit::process_alive(job));
    ::kill(job, SIGKILL);
}

TEST_F(FileTools, RunShellTimeLimitArgument) {
    struct Case {
        json value;
        uint64_t secs;
    };
    // No value gives 60 seconds. Whole numbers are clamped to 1–600, so 0 becomes 1 and 601
    // becomes 600. Text, negative, fractional and boolean values fall back to 60.
    for (const auto& c : std::vector<Case>{{nullptr, 60}, {0, 1}, {1, 1}, {600, 600}, {601, 600}, {100000, 600},
                                           {"120", 60}, {-5, 60}, {2.5, 60}, {true, 60}})
        EXPECT_EQ(shell_time_limit({{"command", "x"}, {"timeout_secs", c.value}}), c.secs) << c.value;
}

TEST_F(FileTools, RunShellHugeOutputGivesTheSameTruncatedText) {
    // About 16 MB of output: only the kept head and tail are held, and the
    // result reads exactly as if the whole output had been truncated.
    auto out = tool_run_shell({{"command", "seq 1 2000000"}});
    ASSERT_TRUE(out);
    std::string full;
    // The same output is built in memory; trim drops the final newline before truncating to 30000
    // characters.
    for (int i = 1; i <= 2000000; ++i) full += std::to_string(i) + "\n";
    EXPECT_EQ(*out, truncate_middle(text::trim(full), 30000) + "\n[exit=0]");
}

TEST_F(FileTools, ReadFileRangesAndLineRule) {
    write_text(in_home("twelve.txt"), numbered_lines(12));
    std::string path = in_home("twelve.txt");
    // offset counts lines skipped and display is 1-based, so offset 10 with limit 5 shows 11–12,
    // capped at the 12 lines there are. Line numbers are right-aligned to width 5.
    EXPECT_EQ(*tool_read_file({{"path", "twelve.txt"}, {"offset", 10}, {"limit", 5}}),
              path + " (共 12 行,显示 11-12):\n   11\tline11\n   12\tline12");
    // The header prints offset+1 to the capped end even when that range is empty, here "21-12".
    // limit 0 likewise gives "1-0".
    EXPECT_EQ(*tool_read_file({{"path", "twelve.txt"}, {"offset", 20}}), path + " (共 12 行,显示 21-12):\n");
    // A negative offset and a fractional limit are ignored, giving the same text as no arguments.
    EXPECT_EQ(*tool_read_file({{"path", "twelve.txt"}, {"offset", -1}, {"limit", 1.5}}),
              *tool_read_file({{"path", "twelve.txt"}}));
    EXPECT_EQ(*tool_read_file({{"path", "twelve.txt"}, {"limit", 0}}), path + " (共 12 行,显示 1-0):\n");

    write_text(in_home("crlf.txt"), "a\r\nb\r\nc");
    // CRLF endings lose their \r, and a last line without a newline still counts: 3 lines.
    EXPECT_EQ(*tool_read_file({{"path", "~/crlf.txt"}}), in_home("crlf.txt") + " (共 3 行,显示 1-3):\n    1\ta\n    2\tb\n    3\tc");

    write_text(in_home("empty.txt"), "");
    EXPECT_EQ(*tool_read_file({{"path", "empty.txt"}}), in_home("empty.txt") + " (共 0 行,显示 1-0):\n");

    write_text(in_home("bin.dat"), std::string("ok\xff\n", 4));
    // A trailing newline does not add an empty line, and the invalid byte becomes U+FFFD.
    EXPECT_EQ(*tool_read_file({{"path", "bin.dat"}}), in_home("bin.dat") + " (共 1 行,显示 1-1):\n    1\tok\xEF\xBF\xBD");

    std::string many;
    for (int i = 0; i < 100001; ++i) many += "n\n";
    write_text(in_home("many.txt"), many);
    // The 6-digit number 100001 overflows the width-5 column untrimmed. The whole text exceeds
    // 30000 characters, so the middle is truncated and the tail is kept.
    std::string wide = *tool_read_file({{"path", "many.txt"}, {"limit", 100001}});
    EXPECT_TRUE(wide.ends_with("\n100001\tn")) << "wide line numbers are not cut";
    EXPECT_NE(wide.find("\n…[输出过长,中间已截断]…\n"), std::string::npos);
}

TEST_F(FileTools, ReadFileRefusesLargeAndIrregularFiles) {
    // 5,000,000 bytes is the largest file read; one byte more is refused with its size.
    write_text(in_home("limit.txt"), std::string(5'000'000, 'a'));
    EXPECT_TRUE(tool_read_file({{"path", "limit.txt"}}));
    write_text(in_home("over.txt"), std::string(5'000'001, 'a'));
    EXPECT_EQ(tool_read_file({{"path", "over.txt"}}).error(),
              in_home("over.txt") + " 太大(5000001 字节),换 run_shell 用 head/tail 看");

    EXPECT_EQ(tool_read_file({{"path", "nope.txt"}}).error(), "读不到 " + in_home("nope.txt") + ": No such file or directory");
    // Device files and FIFOs are refused as not regular files; a directory fails with the system
    // error text.
    EXPECT_EQ(tool_read_file({{"path", "/dev/zero"}}).error(), "读取失败: 不是普通文件");
    EXPECT_EQ(tool_read_file({{"path", "~"}}).error(), "读取失败: Is a directory");
    ASSERT_EQ(::mkfifo(in_home("pipe").c_str(), 0600), 0);
    EXPECT_EQ(tool_read_file({{"path", "pipe"}}).error(), "读取失败: 不是普通文件");
}

TEST_F(FileTools, WriteFileReplacesWholeKeepsModeAndFollowsLinks) {
    // Missing parent folders are created. Two Chinese characters are 6 UTF-8 bytes.
    EXPECT_EQ(*tool_write_file({{"path", "a/b/new.txt"}, {"content", "你好"}}),
              "已写入 " + in_home("a/b/new.txt") + " (6 字节)");
    EXPECT_EQ(read_text(in_home("a/b/new.txt")), "你好");

    std::string script = in_home("run.sh");
    write_text(script, "old content that is longer than the new one");
    ::chmod(script.c_str(), 0754);
    // Longer old content leaves no tail behind, and the permission bits 0754 survive the rewrite.
    ASSERT_TRUE(tool_write_file({{"path", "run.sh"}, {"content", "new"}}));
    EXPECT_EQ(read_text(script), "new");
    EXPECT_EQ(testkit::file_mode(script), 0754u);

    write_text(in_home("target.txt"), "t");
    ::symlink(in_home("target.txt").c_str(), in_home("link.txt").c_str());
    // Writing through a symlink changes the target and leaves the link itself in place.
    ASSERT_TRUE(tool_write_file({{"path", "link.txt"}, {"content", "through"}}));
    struct stat st {};
    ::lstat(in_home("link.txt").c_str(), &st);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(read_text(in_home("target.txt")), "through");

    // Nothing but the file itself is left in its folder.
    size_t entries = 0;
    // Only the written file remains in a/b, so nothing else may be left beside it.
    for (const auto& e : std::filesystem::directory_iterator(in_home("a/b"))) entries += e.exists();
    EXPECT_EQ(entries, 1u);

    // A path whose parent is a regular file fails with the "写入失败: " prefix.
    auto into_file = tool_write_file({{"path", "run.sh/inner"}, {"content", "x"}});
    ASSERT_FALSE(into_file);
    EXPECT_TRUE(into_file.error().starts_with("写入失败: ")) << into_file.error();
}

TEST_F(FileTools, EditFileNeedsExactlyOneOccurrence) {
    std::string path = in_home("conf.ini");
    write_text(path, "a=1\nb=1\n");
    ::chmod(path.c_str(), 0640);
    // Occurrences are counted first, and the file stays untouched when the count is not exactly
    // one.
    EXPECT_EQ(tool_edit_file({{"path", "conf.ini"}, {"old", "=1"}, {"new", "=2"}}).error(),
              "要替换的内容在 " + path + " 出现 2 次,加上下文让它唯一");
    EXPECT_EQ(read_text(path), "a=1\nb=1\n");
    EXPECT_EQ(tool_edit_file({{"path", "conf.ini"}, {"old", "c=1"}, {"new", "x"}}).error(),
              path + " 里找不到要替换的内容,先 read_file 核对原文");
    // An empty old matches at every position: the file's 8 bytes give 9 positions, so it is
    // refused.
    EXPECT_EQ(tool_edit_file({{"path", "conf.ini"}, {"old", ""}, {"new", "x"}}).error(),
              "要替换的内容在 " + path + " 出现 9 次,加上下文让它唯一");
    EXPECT_EQ(*tool_edit_file({{"path", "conf.ini"}, {"old", "b=1"}, {"new", "b=中"}}), "已编辑 " + path);
    EXPECT_EQ(read_text(path), "a=1\nb=中\n");
    // The 0640 mode survives the edit.
    EXPECT_EQ(testkit::file_mode(path), 0640u);

    write_text(in_home("aaa.txt"), "aaa");
    // Matches do not overlap, so "aa" occurs once in "aaa" and only the first two letters are
    // replaced.
    EXPECT_TRUE(tool_edit_file({{"path", "aaa.txt"}, {"old", "aa"}, {"new", "b"}})) << "non-overlapping: one";
    EXPECT_EQ(read_text(in_home("aaa.txt")), "ba");

    write_text(in_home("empty.txt"), "");
    // An empty file has exactly one position for an empty old, so the edit goes through.
    EXPECT_TRUE(tool_edit_file({{"path", "empty.txt"}, {"old", ""}, {"new", "filled"}}));
    EXPECT_EQ(read_text(in_home("empty.txt")), "filled");

    write_text(in_home("latin1.txt"), "caf\xe9");
    // A file that is not valid UTF-8 fails at reading, with the same "读不到" prefix as a missing
    // file.
    auto bad = tool_edit_file({{"path", "latin1.txt"}, {"old", "caf"}, {"new", "x"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("读不到 " + in_home("latin1.txt") + ": ")) << bad.error();
    EXPECT_TRUE(tool_edit_file({{"path", "missing"}, {"old", "a"}, {"new", "b"}}).error().starts_with("读不到 "));
}

TEST_F(FileTools, ListDirSortsAndCutsAtThreeHundred) {
    std::filesystem::create_directories(in_home("d/sub"));
    write_text(in_home("d/b.txt"), "12345");
    write_text(in_home("d/a.txt"), "");
    // Files show their size in bytes and folders end in "/". An empty folder gives just the header
    // line.
    EXPECT_EQ(*tool_list_dir({{"path", "d"}}), in_home("d") + ":\n[文件] a.txt (0 字节)\n[文件] b.txt (5 字节)\n[目录] sub/");
    std::filesystem::create_directories(in_home("empty"));
    EXPECT_EQ(*tool_list_dir({{"path", "empty"}}), in_home("empty") + ":\n");

    std::filesystem::create_directories(in_home("many"));
    for (int i = 0; i < 300; ++i) write_text(in_home("many/f" + std::to_string(i)), "");
    std::string exact = *tool_list_dir({{"path", "many"}});
    // Header plus 300 entries is 300 newlines. With 301 files, 300 are shown and a cut note
    // follows, making 301.
    EXPECT_EQ(std::count(exact.begin(), exact.end(), '\n'), 300);
    EXPECT_EQ(exact.find("超过"), std::string::npos);
    write_text(in_home("many/f300"), "");
    std::string cut = *tool_list_dir({{"path", "many"}});
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 301);
    EXPECT_TRUE(cut.ends_with("\n…(超过 300 条已截断)"));

    EXPECT_EQ(tool_list_dir({{"path", "nowhere"}}).error(), "读不到目录 " + in_home("nowhere") + ": No such file or directory");
}

TEST_F(FileTools, MakeDir) {
    EXPECT_EQ(*tool_make_dir({{"path", "x/y/z"}}), "已创建目录 " + in_home("x/y/z"));
    // Making a folder that already exists succeeds; making one under a plain file fails.
    EXPECT_TRUE(tool_make_dir({{"path", "x/y/z"}}));
    write_text(in_home("plain"), "");
    auto bad = tool_make_dir({{"path", "plain/sub"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("创建失败: ")) << bad.error();
}

TEST_F(FileTools, MoveFileNeverOverwrites) {
    write_text(in_home("a.txt"), "a");
    write_text(in_home("b.txt"), "b");
    // An existing target file is never replaced, and both files are left as they were.
    EXPECT_EQ(tool_move_file({{"from", "a.txt"}, {"to", "b.txt"}}).error(),
              in_home("b.txt") + " 已存在,不覆盖。换个目标名");
    EXPECT_EQ(read_text(in_home("b.txt")), "b");

    std::filesystem::create_directories(in_home("box"));
    // Moving into an existing folder keeps the source's name.
    EXPECT_EQ(*tool_move_file({{"from", "a.txt"}, {"to", "box"}}),
              "已移动 " + in_home("a.txt") + " → " + in_home("box/a.txt"));
    EXPECT_EQ(read_text(in_home("box/a.txt")), "a");

    // Missing parents of the target are created.
    EXPECT_EQ(*tool_move_file({{"from", "b.txt"}, {"to", "deep/er/c.txt"}}),
              "已移动 " + in_home("b.txt") + " → " + in_home("deep/er/c.txt"));
    ::symlink("/nonexistent", in_home("dangling").c_str());
    write_text(in_home("d.txt"), "d");
    // A dangling symlink still counts as an existing target, so the move is refused and the source
    // stays.
    EXPECT_FALSE(tool_move_file({{"from", "d.txt"}, {"to", "dangling"}}));
    EXPECT_EQ(read_text(in_home("d.txt")), "d");

    // "/" is refused as a source, and a missing source fails with the system error prefix.
    EXPECT_EQ(tool_move_file({{"from", "/"}, {"to", "box"}}).error(), "from 不合法");
    EXPECT_TRUE(tool_move_file({{"from", "ghost"}, {"to", "g2"}}).error().starts_with("移动失败: "));
}

TEST_F(FileTools, TrashGoesToTheFreedesktopTrashWithRestoreInfo) {
    std::string files = in_home(".local/share/Trash/files");
    std::string info = in_home(".local/share/Trash/info");
    std::filesystem::create_directories(files);
    write_text(files + "/report.pdf", "old");
    write_text(files + "/report.pdf.1", "older");
    std::filesystem::create_directories(in_home("My Docs"));
    write_text(in_home("My Docs/report.pdf"), "new");

    // report.pdf and report.pdf.1 already exist in the trash, so the new entry is stored as
    // report.pdf.2.
    EXPECT_EQ(*tool_trash_path({{"path", "My Docs/report.pdf"}}),
              "已移入回收站: " + in_home("My Docs/report.pdf") + "(可从 " + files + " 恢复)");
    EXPECT_EQ(read_text(files + "/report.pdf.2"), "new");
    EXPECT_FALSE(std::filesystem::exists(in_home("My Docs/report.pdf")));
    std::string trashinfo = read_text(info + "/report.pdf.2.trashinfo");
    // The .trashinfo holds the original path percent-encoded (the space becomes %20) and a
    // DeletionDate down to the second.
    EXPECT_TRUE(std::regex_match(trashinfo, std::regex("\\[Trash Info\\]\nPath=" + home +
                                                       "/My%20Docs/report\\.pdf\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << trashinfo;

    std::filesystem::create_directories(in_home("文件夹/inner"));
    // The trailing slash is dropped, so the folder is trashed under its own name, and its
    // non-ASCII name is percent-encoded byte by byte in Path.
    ASSERT_TRUE(tool_trash_path({{"path", "~/文件夹/"}}));
    EXPECT_TRUE(std::filesystem::is_directory(files + "/文件夹/inner"));
    EXPECT_NE(read_text(info + "/文件夹.trashinfo").find("Path=" + home + "/%E6%96%87%E4%BB%B6%E5%A4%B9\n"),
              std::string::npos);

    // A missing path and "/" are refused with their own texts.
    EXPECT_EQ(tool_trash_path({{"path", "ghost"}}).error(), in_home("ghost") + " 不存在");
    EXPECT_EQ(tool_trash_path({{"path", "/"}}).error(), "path 不合法");
}

}  // namespace
