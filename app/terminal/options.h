// The options `kelvo run` and `kelvo chat` share, read from the command line.
#pragma once
#include <optional>
#include <string>

struct TerminalOptions {
    std::string mode = "ask";  // the page's id: ask, accept_edits, plan, auto
    std::string session;       // empty: a new conversation
    std::string model;         // empty: the configured model
    bool json = false;
    bool help = false;
    std::string task;          // the words that are not options, joined by spaces
};

// Fails with the message for standard error.
struct OptionsOrError {
    std::optional<TerminalOptions> options;
    std::string error;
};
OptionsOrError parse_terminal_options(int argc, char** argv, bool allow_task);

// "ask", "accept-edits" (or accept_edits), "plan", "auto" to the page's ids; nullopt for others.
std::optional<std::string> terminal_mode(const std::string& word);
// The mode as the user types it.
std::string mode_word(const std::string& id);
