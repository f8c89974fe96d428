// The child-process runner: the whole process group dies on time-out, a job left
// in the background does not hold the call, output is bounded and decoded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/testkit/testkit.h"
#include "base/process.h"

namespace {

using namespace std::chrono_literals;

ProcessCommand shell(const std::string& script) { return {.program = "/bin/sh", .args = {"-c", script}}; }

// Polls up to 100 times, 20 ms apart (about two seconds), and parses only once the trailing
// newline is present, so a half-written number is never read. It returns 0 if the file never
// completes, which the callers' ASSERT_GT turns into a failure.
pid_t read_pid(const std::string& path) {
    for (int i = 0; i < 100; ++i) {
        std::string text = testkit::read_text(path);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

class Process : public testing::Test {
protected:
    // Each test gets a fresh folder, and TearDown removes it, so pid files never leak between
    // tests.
    std::string dir = testkit::make_temp_dir("kelvo-process");
    void TearDown() override { testkit::remove_tree(dir); }
};

// The shell backgrounds a 30 s sleep (the grandchild), records its pid, prints "before", then
// sleeps itself. With a 400 ms limit only the time-out can end the run.
TEST_F(Process, TimeOutKillsTheWholeGroupGrandchildrenIncluded) {
    std::string pidfile = dir + "/grandchild.pid";
    RunLimits limits{.limit = 400ms};
    auto started = std::chrono::steady_clock::now();
    auto out = run_process(shell("sleep 30 & echo $! > " + pidfile + "; echo before; sleep 30"), limits);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->timed_out);
    // On a time-out no exit code is reported, not even a signal-derived one.
    EXPECT_FALSE(out->exit_code);
    EXPECT_EQ(out->stdout_text, "before\n");
    // Five seconds is far below either 30 s sleep, so the call waited on neither the child nor the
    // grandchild.
    EXPECT_LT(took, 5s);
    pid_t grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    // The grandchild shares the child's process group, so the group kill must make it vanish
    // within 3 s.
    EXPECT_TRUE(testkit::wait_until_gone(grandchild, 3s));
}

TEST_F(Process, BackgroundJobDoesNotHoldTheCallAndKeepsRunning) {
    std::string pidfile = dir + "/job.pid";
    // The backgrounded sleep inherits the shell's stdout, so the pipe stays open after the shell
    // exits. A 20 s limit with a 5 s bound on the call shows that the return follows the shell's
    // exit, not the job or the limit.
    RunLimits limits{.limit = 20s, .reader_grace = 200ms};
    auto started = std::chrono::steady_clock::now();
    auto out = run_process(shell("sleep 30 & echo $! > " + pidfile + "; echo started"), limits);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stdout_text, "started\n");
    EXPECT_LT(took, 5s);
    pid_t job = read_pid(pidfile);
    ASSERT_GT(job, 0);
    // Here the job must still be alive after 300 ms, since a normal exit does not kill the group.
    // The next line kills it so it does not outlive the test.
    EXPECT_FALSE(testkit::wait_until_gone(job, 300ms)) << "the background job was left running";
    ::kill(job, SIGKILL);
}

TEST_F(Process, OutputThatIsNotUtf8IsDecodedWithReplacements) {
    // The octal bytes \377 and \376 are invalid UTF-8 and \303 is a lead byte with nothing after
    // it. Each becomes one U+FFFD replacement character, the three-byte sequence EF BF BD in the
    // expectations.
    auto out = run_process(shell("printf 'a\\377\\376b'; printf '\\303' >&2"), {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(out->stderr_text, "\xEF\xBF\xBD");
}

TEST_F(Process, LongOutputKeepsHeadAndTailAndCountsTheRest) {
    RunLimits limits{.keep_head = 1000, .keep_tail = 500};
    // The output of seq 1 200000 is 9×2 + 90×3 + 900×4 + 9000×5 + 90000×6 + 100001×7 = 1,288,895
    // bytes. The kept text is the first 1000 bytes joined to the last 500, and stdout_dropped must
    // be 1,288,895 − 1500 = 1,287,395.
    auto out = run_process(shell("seq 1 200000"), limits);
    ASSERT_TRUE(out);
    std::string full;
    for (int i = 1; i <= 200000; ++i) full += std::to_string(i) + "\n";
    EXPECT_EQ(out->stdout_text, full.substr(0, 1000) + full.substr(full.size() - 500));
    EXPECT_EQ(out->stdout_dropped, full.size() - 1500);
    EXPECT_EQ(out->stderr_dropped, 0u);
}

TEST_F(Process, StatusSignalStartFailureInputAndFolder) {
    // A plain non-zero exit comes back as its code, with stdout and stderr captured separately.
    auto failed = run_process(shell("echo out; echo err >&2; exit 7"), {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 7);
    EXPECT_EQ(failed->stdout_text, "out\n");
    EXPECT_EQ(failed->stderr_text, "err\n");

    // The shell sends SIGKILL to itself. That yields no exit code, and timed_out stays false
    // because the limit was never reached.
    auto killed = run_process(shell("kill -9 $$"), {});
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->exit_code);
    EXPECT_FALSE(killed->timed_out);

    // A program that cannot be started produces an error result rather than output with a failing
    // code.
    EXPECT_FALSE(run_process({.program = "/no/such/program"}, {}));
    // A missing working folder fails the whole call, and the error text is the system message for
    // ENOENT.
    auto bad_dir = run_process({.program = "/bin/pwd", .cwd = dir + "/missing"}, {});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error(), "No such file or directory");

    auto here = run_process({.program = "pwd", .cwd = dir}, {});
    ASSERT_TRUE(here);
    EXPECT_EQ(here->stdout_text, dir + "\n");

    // 300,000 bytes is far more than a pipe buffer holds, so this passes only if feeding stdin and
    // draining stdout overlap. Otherwise cat and the runner would block on each other.
    auto echoed = run_process({.program = "cat", .input = std::string(300000, 'z')}, {});
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->stdout_text.size(), 300000u);

    // With no .input, cat must see end-of-file at once; a run that waits until the 5 s limit would
    // mark timed_out.
    auto no_input = run_process({.program = "cat"}, {.limit = 5s});
    ASSERT_TRUE(no_input);
    EXPECT_FALSE(no_input->timed_out) << "standard input is the null device";

    auto env = run_process({.program = "/bin/sh", .args = {"-c", "echo $KELVO_PROBE"}, .env = {"KELVO_PROBE=yes"}}, {});
    ASSERT_TRUE(env);
    EXPECT_EQ(env->stdout_text, "yes\n");
}

TEST_F(Process, ProgressHearsTheLatestLineWhileTheChildRuns) {
    // Each line is followed by a pause, so every one is the latest for a while.
    std::vector<std::string> heard;
    RunLimits limits{.limit = 20s};
    // Lines are reported at most once per 50 ms through on_line. The script ends each step with
    // '\r' and no newline, then prints an empty line and a blank one.
    limits.line_every = 50ms;
    limits.on_line = [&](const std::string& line) { heard.push_back(line); };
    auto out = run_process(shell("for i in 1 2 3; do printf 'step %s\\r' $i; sleep 0.4; done; echo; echo '  '; sleep 0.4"), limits);
    ASSERT_TRUE(out);
    // A starved reader may miss a step, but what it hears is in order, never repeated, and ends
    // with the line still showing at exit; a blank line does not replace it.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "step 3");
    std::vector<std::string> steps{"step 1", "step 2", "step 3"};
    // `at` only moves forward, and each search starts from it. A repeated step, or one heard after
    // a later step, is therefore not found and fails the assertion.
    auto at = steps.begin();
    for (const auto& line : heard) {
        at = std::find(at, steps.end(), line);
        ASSERT_NE(at, steps.end()) << "out of order or unknown: " << line;
        ++at;
    }
}

TEST(LastLine, TakesTheLastNonBlankLine) {
    struct Case {
        std::string recent, line;
    } cases[] = {
        {"a\nb\n", "b"},
        {"a\nb", "b"},
        {"a\n\n  \n", "a"},
        {"10%\r20%\r", "20%"},
        {"", ""},
        {" \n\t", ""},
        {std::string(300, 'x'), std::string(200, 'x')},
        {"\xff\xfeok", "\xef\xbf\xbd\xef\xbf\xbdok"},
    };
    // The cases show that '\r' ends a line like '\n', that blank and whitespace-only lines are
    // skipped, that a 300-character line comes back as 200 characters, and that invalid bytes
    // become U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(last_line(c.recent), c.line) << c.recent;
}

}  // namespace
