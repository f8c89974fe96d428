/*
 * Parses the flags shared by run and chat, taking arguments from argv[0] on. "--mode", "--session"
 * and "--model" accept "--name value" or "--name=value", and a repeated flag keeps its last value.
 * "--" makes every later word a task word, and a lone "-" is a word too. "--json" and task words
 * are accepted only when allow_task is set. For example, "--mode accept-edits fix tests" gives
 * mode accept_edits and task "fix tests".
 */
#include "app/terminal/options.h"

#include <cstring>

std::optional<std::string> terminal_mode(const std::string& word) {
    if (word == "ask" || word == "plan" || word == "auto") return word;
    // Both spellings map to the page's id, and mode_word turns it back into the typed form.
    if (word == "accept-edits" || word == "accept_edits") return "accept_edits";
    return std::nullopt;
}

std::string mode_word(const std::string& id) { return id == "accept_edits" ? "accept-edits" : id; }

OptionsOrError parse_terminal_options(int argc, char** argv, bool allow_task) {
    TerminalOptions options;
    bool words_only = false;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (!words_only && word.size() > 1 && word[0] == '-') {
            if (word == "--") {
                words_only = true;
                continue;
            }
            if (word == "--help" || word == "-h") {
                options.help = true;
                continue;
            }
            if (word == "--json" && allow_task) {
                options.json = true;
                continue;
            }
            // --name value and --name=value.
            std::string name = word, value;
            bool has_value = false;
            if (auto eq = word.find('='); eq != std::string::npos) {
                name = word.substr(0, eq);
                value = word.substr(eq + 1);
                has_value = true;
            }
            // "--json" also ends up here when allow_task is false, so chat reports it as an
            // unknown option.
            if (name != "--mode" && name != "--session" && name != "--model")
                return {std::nullopt, "不认识的选项 " + word};
            if (!has_value) {
                if (i + 1 >= argc) return {std::nullopt, "选项 " + name + " 后面缺少值"};
                value = argv[++i];
            }
            if (name == "--mode") {
                auto mode = terminal_mode(value);
                if (!mode) return {std::nullopt, "不认识的模式 " + value + ":可用 ask、accept-edits、plan、auto"};
                options.mode = *mode;
            } else if (name == "--session") {
                options.session = value;
            } else {
                options.model = value;
            }
            continue;
        }
        // chat takes no task words. Its message comes from the prompt.
        if (!allow_task) return {std::nullopt, "kelvo chat 不接受任务文字:启动后在提示符处输入"};
        if (!options.task.empty()) options.task += ' ';
        options.task += word;
    }
    return {options, ""};
}
