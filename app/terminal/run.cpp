// `kelvo run`: one turn, its answer on standard output, then an exit status a
// script can act on. Cards are y/N questions on a terminal; with nobody at one
// they are refused at once, so an unattended run never waits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <utility>

#include "app/terminal/face.h"
#include "app/terminal/options.h"
#include "app/terminal/terminal.h"
#include "text/json.h"

namespace {

// Printed for --help. The exit codes it lists are the ones run() returns.
constexpr const char* RUN_USAGE =
    "用法: kelvo run [--mode ask|accept-edits|plan|auto] [--session ID] [--model 模型] [--json] \"任务\"\n"
    "\n"
    "不开窗口,完成一个任务后退出;任务也可以从标准输入读入。回答边生成边打印,\n"
    "每个工具调用在标准错误上打一行。\n"
    "  --mode      访问模式,默认 ask(有改动的操作先确认)\n"
    "  --session   接着这段对话做(对话 ID 见 kelvo chat 的 /sessions)\n"
    "  --model     这次使用的模型,不改设置\n"
    "  --json      每行一个 JSON 事件,最后一行是\n"
    "              {\"type\":\"result\",\"status\",\"text\",\"session\",\"usage\"}\n"
    "需要确认的操作:在终端里回答 y/N;标准输入不是终端时一律拒绝(无人值守,无法确认)。\n"
    "Ctrl+C 或 SIGTERM 停止任务并保存对话。\n"
    "\n"
    "退出码:\n"
    "  0  任务完成\n"
    "  1  模型或工具出错(错误和提示写在标准错误上)\n"
    "  2  用法不对\n"
    "  3  没有完成:有操作未获允许,或任务被停止\n"
    "\n"
    "Usage: kelvo run [--mode ask|accept-edits|plan|auto] [--session ID] [--model M] [--json] \"task\"\n"
    "Runs one task without a window (the task may also come on standard input).\n"
    "Exit codes: 0 completed; 1 the model or a tool failed (error on standard error);\n"
    "2 bad usage; 3 not completed: an approval was refused or the task was stopped.\n";

// Runs one turn to its "idle" event and then turns the last "done" status and any refusal or error
// into an exit code. Cards are read byte by byte from raw stdin rather than through readline.
class TaskRun {
public:
    // attended_ is fixed at start from isatty and falls to false once stdin reaches end of input.
    TaskRun(TerminalFace& face, const TerminalOptions& options)
        : face_(face), options_(options), attended_(::isatty(STDIN_FILENO) == 1) {}

    int run(const std::string& session) {
        session_ = session;
        json args = {{"sessionId", session_}, {"text", options_.task}, {"mode", options_.mode}};
        if (!options_.model.empty()) args["model"] = options_.model;
        auto started = face_.call("send_message", args);
        if (!started) {
            std::fputs(send_failure_text(started.error()).c_str(), stderr);
            return EXIT_FAILED;
        }
        while (!ended_) {
            // stdin is polled only while a card is open, so a task read from a pipe never leaves
            // input behind here.
            auto woke = face_.wait(!card_.empty());
            if (woke == TerminalFace::Woke::signal) on_signal();
            if (woke == TerminalFace::Woke::input) on_input();
            for (const auto& event : face_.take_events()) on_event(event);
        }
        // A new conversation's title is asked for after the turn; it is part of the task.
        face_.finish();
        // finish waited for the tasks, so events they queued (such as a title) are handled and
        // printed here.
        for (const auto& event : face_.take_events()) on_event(event);
        end_line();
        if (options_.json) {
            json result = {{"type", "result"}, {"status", status_}, {"text", text_}, {"session", session_},
                           {"usage", usage_}};
            print_json(result);
        }
        // A stop or a refused card gives 3 unless an error event came too, which gives 1. So a
        // completed turn with one refused card exits 3, and 0 needs status "completed" with
        // neither.
        if (status_ == "stopped" || refused_) return failed_ ? EXIT_FAILED : EXIT_NOT_DONE;
        if (status_ != "completed") return EXIT_FAILED;
        return EXIT_DONE;
    }

private:
    void print_json(const json& value) {
        std::string line = jsonx::dump(value) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    // The answer's text on standard output; the rest on standard error, after the
    // answer's open line is ended.
    void answer_text(const std::string& text) {
        if (text.empty()) return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        mid_line_ = text.back() != '\n';
    }
    // In --json mode the answer text is never written raw, so there is no open line to end.
    void end_line() {
        if (!mid_line_ || options_.json) return;
        std::fputc('\n', stdout);
        std::fflush(stdout);
        mid_line_ = false;
    }
    // Text for standard error always starts on a fresh line, so it never joins a half-printed
    // answer on a shared terminal.
    void note(const std::string& text) {
        if (text.empty()) return;
        end_line();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

    void on_event(const json& event) {
        // In --json mode every event is printed as a line first. Errors, cards and done are still
        // handled below, and their notes go to standard error.
        if (options_.json) print_json(event);
        std::string type = event.value("type", "");
        if (type == "delta" && !options_.json) {
            answer_text(event.value("text", ""));
        } else if (type == "tool_start" && !options_.json) {
            note(tool_start_line(event));
        } else if (type == "tool_end" && !options_.json) {
            note(tool_end_line(event));
        } else if (type == "error") {
            failed_ = true;
            note(error_text(event));
        } else if (type == "confirm") {
            on_card(event);
        } else if (type == "elicit") {
            on_question(event);
        } else if (type == "done") {
            // A done without a status counts as "failed", and its usage stays in the final result
            // line.
            status_ = event.value("status", "failed");
            text_ = event.value("text", "");
            usage_ = event.value("usage", json(nullptr));
            if (status_ != "completed" && !options_.json) note(text_ + "\n");
        } else if (type == "idle") {
            ended_ = true;
        }
    }

    void on_card(const json& event) {
        std::string id = event.value("id", "");
        // With nobody at the terminal, or once a stop was asked, the card is refused with
        // UNATTENDED_REASON and the refusal makes the exit code 3.
        if (!attended_ || stopping_) {
            refused_ = true;
            note("⚠ 需要确认: " + event.value("title", "") + "\n  已拒绝:" + UNATTENDED_REASON + "\n");
            face_.post("resolve_confirm", {{"id", id}, {"approve", false}, {"reason", UNATTENDED_REASON}});
            return;
        }
        card_ = id;
        card_is_question_ = false;
        grant_ = event.contains("grant") && event["grant"].is_object();
        // The question goes to standard error, so standard output holds only the answer.
        note(card_text(event) + (grant_ ? "允许吗? [y/N/a] " : "允许吗? [y/N] "));
    }

    // A tool server's question: a web address to open can be agreed to here; a
    // form cannot be filled in on a terminal and is declined.
    void on_question(const json& event) {
        std::string id = event.value("id", "");
        bool url = event.value("mode", "") == "url";
        if (!attended_ || stopping_ || !url) {
            note("⚠ 工具服务器「" + event.value("server", "") + "」的提问已拒绝:" +
                 (url ? UNATTENDED_REASON : "终端里无法填写表单") + "\n");
            face_.post("resolve_elicit", {{"id", id}, {"action", "decline"}});
            return;
        }
        card_ = id;
        card_is_question_ = true;
        grant_ = false;
        note("\n⚠ 工具服务器「" + event.value("server", "") + "」: " + event.value("message", "") + "\n  " +
             event.value("url", "") + "\n打开这个网址吗? [y/N] ");
    }

    // "y" approves, and "a" approves and remembers only on a grant card. A refused confirm card
    // sets refused_, while a declined question does not.
    void answer_card(const std::string& answer) {
        std::string id = std::exchange(card_, "");
        bool yes = is_yes(answer);
        bool always = grant_ && (answer == "a" || answer == "A");
        if (card_is_question_) {
            face_.post("resolve_elicit", {{"id", id}, {"action", yes ? "accept" : "decline"}});
            return;
        }
        if (!yes && !always) refused_ = true;
        json args = {{"id", id}, {"approve", yes || always}};
        if (always) args["remember"] = "conversation";
        face_.post("resolve_confirm", args);
    }

    // One line of the answer to the open card; the end of input refuses.
    void on_input() {
        char c;
        // One byte per wake-up. poll reports stdin again while bytes remain, and the line is
        // answered at its newline.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // End of input (or a read error) refuses the open card and makes every later card refused
        // without asking.
        if (n <= 0) {
            attended_ = false;
            answer_card("");
            return;
        }
        if (c != '\n') {
            typed_.push_back(c);
            return;
        }
        answer_card(std::exchange(typed_, ""));
    }

    // The first Ctrl+C (or SIGTERM) stops the turn, which saves the conversation
    // and ends; the second leaves at once.
    void on_signal() {
        face_.take_signals();
        if (stopping_) {
            // _Exit does not flush stdio, so pending answer text is written first.
            std::fflush(nullptr);
            std::_Exit(EXIT_NOT_DONE);
        }
        stopping_ = true;
        note("\n正在停止任务…(再按一次 Ctrl+C 立即退出)\n");
        // call blocks until the stop is accepted. An open card is then refused so the turn can
        // end.
        face_.call("stop_task", json::object());
        if (!card_.empty()) answer_card("");
    }

    TerminalFace& face_;
    const TerminalOptions& options_;
    bool attended_;
    std::string session_;
    std::string card_;  // the open card or question, empty when none
    bool card_is_question_ = false;
    bool grant_ = false;
    std::string typed_;
    bool mid_line_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    bool refused_ = false;
    bool failed_ = false;
    // Starts as "failed", so a turn that ends without a done event exits 1.
    std::string status_ = "failed";
    std::string text_;
    json usage_ = nullptr;
};

}  // namespace

int run_task(int argc, char** argv) {
    auto parsed = parse_terminal_options(argc, argv, true);
    if (!parsed.options) {
        std::fprintf(stderr, "kelvo run: %s\n用 kelvo run --help 查看用法。\n", parsed.error.c_str());
        return EXIT_USAGE;
    }
    TerminalOptions options = *parsed.options;
    if (options.help) {
        std::fputs(RUN_USAGE, stdout);
        return EXIT_DONE;
    }
    // With no task words and a non-terminal stdin, the whole of stdin is the task. Trailing
    // newlines are cut, so `echo fix | kelvo run` gives "fix".
    if (options.task.empty() && ::isatty(STDIN_FILENO) != 1) {
        options.task.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        while (!options.task.empty() && (options.task.back() == '\n' || options.task.back() == '\r'))
            options.task.pop_back();
    }
    if (options.task.find_first_not_of(" \t\r\n") == std::string::npos) {
        std::fputs("kelvo run: 缺少任务:把任务写在命令后面,或从标准输入传入。\n用 kelvo run --help 查看用法。\n", stderr);
        return EXIT_USAGE;
    }

    TerminalFace face;
    // A second Ctrl+C or SIGTERM that the loop has not yet taken ends the process with 3.
    face.catch_signals(EXIT_NOT_DONE);
    std::string session = options.session;
    if (session.empty()) {
        auto made = face.call("session_new", json::object());
        if (!made || !made->is_string()) {
            std::fprintf(stderr, "错误: 无法新建对话: %s\n", made ? "" : made.error().c_str());
            return EXIT_FAILED;
        }
        session = made->get<std::string>();
    } else {
        // Loading one message is enough to learn whether the session exists. A total of 0, or a
        // failed load, is reported as bad usage.
        auto loaded = face.call("session_load", {{"id", session}, {"limit", 1u}});
        if (!loaded || loaded->value("total", 0) == 0) {
            std::fprintf(stderr, "kelvo run: 找不到对话 %s:对话 ID 可在 kelvo chat 里用 /sessions 查看。\n",
                         session.c_str());
            return EXIT_USAGE;
        }
    }
    return TaskRun(face, options).run(session);
}
