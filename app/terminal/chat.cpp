// `kelvo chat`: a conversation at a terminal prompt. The main thread waits on
// the keyboard, the turn's events and Ctrl+C at once; readline's callback mode
// edits the line and keeps the history (~/.kelvo/chat_history).
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
// readline's headers use FILE without including <stdio.h>.
#include <readline/history.h>
#include <readline/readline.h>
#include <optional>
#include <utility>

#include "app/terminal/face.h"
#include "app/terminal/options.h"
#include "app/terminal/terminal.h"
#include "base/home.h"

namespace {

// Printed for --help and for /help. The Chinese part lists the same commands as the English part.
constexpr const char* CHAT_USAGE =
    "用法: kelvo chat [--mode ask|accept-edits|plan|auto] [--session ID] [--model 模型]\n"
    "\n"
    "在终端里和 Kelvo 对话。回答边生成边显示,需要确认的操作以 y/N 提问。\n"
    "Ctrl+C 停止正在进行的任务,再按一次离开;Ctrl+D 或 /exit 离开。\n"
    "  /new            开始新对话\n"
    "  /mode [模式]    查看或切换访问模式(ask、accept-edits、plan、auto)\n"
    "  /sessions [N]   列出最近的对话;带编号或 ID 时接着那段对话\n"
    "  /exit           离开\n"
    "\n"
    "Usage: kelvo chat [--mode ask|accept-edits|plan|auto] [--session ID] [--model M]\n"
    "A conversation in the terminal: /new, /mode, /sessions, /exit; Ctrl+C stops the\n"
    "running task, a second Ctrl+C leaves.\n";

// Installed again after every line, because on_readline removes the handler each time.
constexpr const char* PROMPT = "你> ";
constexpr const char* CARD_PROMPT = "允许吗? [y/N] ";
// Shown only when the card carries a grant object, because "a" only counts then.
constexpr const char* GRANT_PROMPT = "允许吗? [y/N/a] ";
// Caps the history both in memory (stifle_history) and in the file on leaving
// (history_truncate_file).
constexpr int HISTORY_LINES = 500;

// readline's callback hands each line here; the loop picks it up.
std::optional<std::optional<std::string>> g_line;

// An empty outer optional means no line has arrived yet. An inner nullopt means readline saw end
// of input (Ctrl+D). readline allocates the line with malloc, so it is freed here after the copy.
void on_readline(char* line) {
    g_line = line ? std::optional<std::string>(line) : std::nullopt;
    std::free(line);
    // Nothing more is read until the loop asks for the next line.
    rl_callback_handler_remove();
}

// Drives one terminal conversation through a single loop. The loop reads keys only while a prompt
// or card is shown, sends a message, then prints the turn's events until "idle" brings the prompt
// back.
class Chat {
public:
    Chat(TerminalFace& face, TerminalOptions options) : face_(face), options_(std::move(options)) {}

    // The history is loaded before the first prompt so that the up arrow reaches earlier runs.
    int run(std::string session) {
        session_ = std::move(session);
        history_file_ = home_path("chat_history");
        using_history();
        stifle_history(HISTORY_LINES);
        read_history(history_file_.c_str());
        std::printf("Kelvo 终端对话 · 模式 %s · /help 查看命令,Ctrl+D 或 /exit 离开\n",
                    mode_word(options_.mode).c_str());
        prompt(PROMPT);
        while (!leave_) {
            // During a turn standard input is not polled, so keys typed then stay in the terminal
            // until the next prompt.
            bool reading = state_ != State::turn;
            auto woke = face_.wait(reading);
            if (woke == TerminalFace::Woke::signal) on_signal();
            if (woke == TerminalFace::Woke::input && reading) {
                rl_callback_read_char();
                // g_line is reset before on_line runs, because on_line may install a new handler
                // that fills it again.
                if (g_line) on_line(*std::exchange(g_line, std::nullopt));
            }
            // Events are drained on every wake-up, whichever cause woke the loop, so none wait
            // behind keyboard input.
            for (const auto& event : face_.take_events()) on_event(event);
        }
        // Reached through /exit, Ctrl+D or a second Ctrl+C at the prompt. The history file is
        // written here.
        leave();
        return 0;
    }

private:
    // prompt: readline takes the user's message. turn: a send_message is running and stdin is not
    // read. card: readline takes a y/N(/a) answer to card_.
    enum class State { prompt, turn, card };

    void prompt(const char* text) {
        rl_callback_handler_install(text, on_readline);
    }

    void leave() {
        rl_callback_handler_remove();
        write_history(history_file_.c_str());
        history_truncate_file(history_file_.c_str(), HISTORY_LINES);
        std::printf("\n");
        std::fflush(stdout);
    }

    // mid_line_ records whether the cursor was left mid-line, so tool lines, cards and the done
    // text can open with a newline.
    void print(const std::string& text) {
        if (text.empty()) return;
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        mid_line_ = text.back() != '\n';
    }

    void on_line(const std::optional<std::string>& line) {
        // While a card is open, any line answers it. Ctrl+D becomes "", which refuses.
        if (state_ == State::card) {
            answer_card(line.value_or(""));
            return;
        }
        if (!line) {  // Ctrl+D
            leave_ = true;
            return;
        }
        // Any typed line resets the count, so two Ctrl+C presses must come in a row to leave.
        interrupts_ = 0;
        std::string text = *line;
        if (text.find_first_not_of(" \t") == std::string::npos) return prompt(PROMPT);
        // Only non-blank lines enter the history, commands included.
        add_history(text.c_str());
        if (text.starts_with("/")) {
            command(text);
            if (!leave_ && state_ == State::prompt) prompt(PROMPT);
            return;
        }
        json args = {{"sessionId", session_}, {"text", text}, {"mode", options_.mode}};
        if (!options_.model.empty()) args["model"] = options_.model;
        auto started = face_.call("send_message", args);
        // The state stays prompt, so the user can retype without the turn ever having started.
        if (!started) {
            print(send_failure_text(started.error()));
            return prompt(PROMPT);
        }
        // From here on the loop stops reading keys until the "idle" event.
        state_ = State::turn;
        stopping_ = false;
        mid_line_ = false;
    }

    void command(const std::string& line) {
        // The name ends at the first space and trailing spaces are cut from the rest. "/mode plan
        // " gives "/mode" and "plan". An all-space rest gives npos+1 = 0, which is empty.
        std::string name = line.substr(0, line.find(' '));
        std::string rest = line.size() > name.size() ? line.substr(name.size() + 1) : "";
        rest = rest.substr(0, rest.find_last_not_of(' ') + 1);
        if (name == "/exit" || name == "/quit") {
            leave_ = true;
        } else if (name == "/new") {
            auto made = face_.call("session_new", json::object());
            if (made && made->is_string()) {
                session_ = made->get<std::string>();
                print("已开始新对话。\n");
            } else {
                print("错误: 无法新建对话\n");
            }
        } else if (name == "/mode") {
            if (rest.empty()) {
                print("当前模式: " + mode_word(options_.mode) + "(可用 ask、accept-edits、plan、auto)\n");
            } else if (auto mode = terminal_mode(rest)) {
                // Only later send_message calls carry the new mode. A running turn keeps its own.
                options_.mode = *mode;
                print("已切换到 " + mode_word(*mode) + " 模式。\n");
            } else {
                print("不认识的模式 " + rest + ":可用 ask、accept-edits、plan、auto\n");
            }
        } else if (name == "/sessions") {
            sessions(rest);
        } else if (name == "/help") {
            print(CHAT_USAGE);
        } else {
            print("不认识的命令 " + name + ",输入 /help 查看命令。\n");
        }
    }

    // Without an argument it lists sessions numbered from 1 in sessions_list order. With one it
    // switches to the row whose id or number matches, so "/sessions 2" picks rows[1].
    void sessions(const std::string& pick) {
        auto listed = face_.call("sessions_list", json::object());
        if (!listed || !listed->is_array()) {
            print("错误: " + (listed ? std::string("读取对话列表失败") : listed.error()) + "\n");
            return;
        }
        const json& rows = *listed;
        if (!pick.empty()) {
            for (size_t i = 0; i < rows.size(); ++i) {
                std::string id = rows[i].value("id", "");
                if (pick == id || pick == std::to_string(i + 1)) {
                    session_ = id;
                    print("接着对话「" + rows[i].value("title", "") + "」(" + id + ")。\n");
                    return;
                }
            }
            print("没有这段对话: " + pick + "\n");
            return;
        }
        if (rows.empty()) print("还没有对话。\n");
        for (size_t i = 0; i < rows.size(); ++i) {
            std::string id = rows[i].value("id", "");
            print(std::to_string(i + 1) + ". " + rows[i].value("title", "") + "  [" + id + "]" +
                  (id == session_ ? "  ← 当前" : "") + "\n");
        }
        if (!rows.empty()) print("用 /sessions 编号 接着其中一段对话。\n");
    }

    void on_event(const json& event) {
        std::string type = event.value("type", "");
        // At the prompt only a late title arrives; the line being typed stays as it is.
        if (state_ == State::prompt) return;
        if (type == "delta") {
            print(event.value("text", ""));
        } else if (type == "tool_start") {
            print((mid_line_ ? "\n" : "") + tool_start_line(event));
        } else if (type == "tool_end") {
            print(tool_end_line(event));
        } else if (type == "error") {
            print(error_text(event));
        } else if (type == "confirm") {
            on_card(event);
        } else if (type == "elicit") {
            on_question(event);
        } else if (type == "done") {
            std::string status = event.value("status", "");
            // A completed turn adds nothing here. Any other status prints its text on a line of
            // its own.
            if (status != "completed") print((mid_line_ ? "\n" : "") + event.value("text", "") + "\n");
        } else if (type == "idle") {
            if (mid_line_) print("\n");
            if (state_ == State::card) rl_callback_handler_remove();
            state_ = State::prompt;
            card_.clear();
            prompt(PROMPT);
        }
    }

    // Once Ctrl+C has asked for a stop, new cards are refused at once instead of prompting.
    void on_card(const json& event) {
        if (stopping_) {
            face_.post("resolve_confirm", {{"id", event.value("id", "")}, {"approve", false}});
            return;
        }
        card_ = event.value("id", "");
        question_ = false;
        // A grant object makes "a" a valid answer that approves and remembers the rule for this
        // conversation.
        grant_ = event.contains("grant") && event["grant"].is_object();
        print((mid_line_ ? "\n" : "") + card_text(event));
        state_ = State::card;
        prompt(grant_ ? GRANT_PROMPT : CARD_PROMPT);
    }

    void on_question(const json& event) {
        std::string id = event.value("id", "");
        // Only url-mode questions can be answered on a terminal. Forms, and any question during a
        // stop, are declined.
        if (stopping_ || event.value("mode", "") != "url") {
            print("⚠ 工具服务器「" + event.value("server", "") + "」的表单提问已拒绝:终端里无法填写表单\n");
            face_.post("resolve_elicit", {{"id", id}, {"action", "decline"}});
            return;
        }
        card_ = id;
        question_ = true;
        grant_ = false;
        print((mid_line_ ? "\n" : "") + std::string("⚠ 工具服务器「") + event.value("server", "") +
              "」: " + event.value("message", "") + "\n  " + event.value("url", "") + "\n");
        state_ = State::card;
        prompt("打开这个网址吗? [y/N] ");
    }

    // The card is cleared and the state returns to turn before posting, so the loop stops reading
    // keys. "y" approves, "a" approves and remembers only on a grant card, and anything else
    // refuses. On a question, "a" is just a decline.
    void answer_card(const std::string& answer) {
        std::string id = std::exchange(card_, "");
        state_ = State::turn;
        mid_line_ = false;
        bool yes = is_yes(answer);
        bool always = grant_ && (answer == "a" || answer == "A");
        if (question_) {
            face_.post("resolve_elicit", {{"id", id}, {"action", yes ? "accept" : "decline"}});
            return;
        }
        json args = {{"id", id}, {"approve", yes || always}};
        if (always) args["remember"] = "conversation";
        face_.post("resolve_confirm", args);
    }

    // At the prompt Ctrl+C clears the line, twice in a row leaves; during a task
    // the first stops it and the second leaves.
    void on_signal() {
        // Taking the count lets the handler's "second signal not yet taken" hard exit apply only
        // to signals the loop has not handled.
        face_.take_signals();
        if (state_ == State::prompt) {
            if (++interrupts_ > 1) {
                leave_ = true;
                return;
            }
            rl_replace_line("", 0);
            std::printf("^C\n(再按一次 Ctrl+C 或输入 /exit 离开)\n");
            rl_on_new_line();
            rl_redisplay();
            return;
        }
        if (stopping_) {
            // History is written first because _Exit runs no destructors and no atexit handlers.
            leave();
            std::_Exit(0);
        }
        stopping_ = true;
        // An open card is refused before stop_task is sent, so the turn is not left waiting for an
        // answer.
        if (state_ == State::card) {
            rl_callback_handler_remove();
            answer_card("");
        }
        print("\n正在停止任务…(再按一次 Ctrl+C 离开)\n");
        // call blocks until stop_task answers. The turn still ends through the usual "idle" event.
        face_.call("stop_task", json::object());
    }

    TerminalFace& face_;
    TerminalOptions options_;
    std::string session_;
    std::string history_file_;
    State state_ = State::prompt;
    // Id of the open card or question; empty when none is open.
    std::string card_;
    bool question_ = false;
    bool grant_ = false;
    bool mid_line_ = false;
    bool stopping_ = false;
    bool leave_ = false;
    // Ctrl+C presses at the prompt since the last typed line.
    int interrupts_ = 0;
};

}  // namespace

// Returns EXIT_USAGE for bad options or a non-terminal stdin, EXIT_FAILED when no session can be
// made, and otherwise the chat's 0.
int run_chat(int argc, char** argv) {
    auto parsed = parse_terminal_options(argc, argv, false);
    if (!parsed.options) {
        std::fprintf(stderr, "kelvo chat: %s\n用 kelvo chat --help 查看用法。\n", parsed.error.c_str());
        return EXIT_USAGE;
    }
    if (parsed.options->help) {
        std::fputs(CHAT_USAGE, stdout);
        return EXIT_DONE;
    }
    if (::isatty(STDIN_FILENO) != 1) {
        std::fputs("kelvo chat 需要在终端里运行;在脚本里请用 kelvo run \"任务\"。\n", stderr);
        return EXIT_USAGE;
    }
    // Line editing counts characters by the terminal's encoding.
    std::setlocale(LC_CTYPE, "");
    // Ctrl+C is the loop's to handle, at the prompt as during a task.
    rl_catch_signals = 0;
    // readline still follows window size changes, even though it leaves Ctrl+C to the loop.
    rl_catch_sigwinch = 1;

    TerminalFace face;
    // Status 0 is used by the handler's immediate exit when a second signal comes before the loop
    // took the first.
    face.catch_signals(0);
    std::string session = parsed.options->session;
    // Without --session a new conversation is made before the first prompt, so every send_message
    // and /sessions marker has an id.
    if (session.empty()) {
        auto made = face.call("session_new", json::object());
        if (!made || !made->is_string()) {
            std::fputs("错误: 无法新建对话\n", stderr);
            return EXIT_FAILED;
        }
        session = made->get<std::string>();
    }
    return Chat(face, *parsed.options).run(session);
}
