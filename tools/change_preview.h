// What a changing call will do, for its confirmation card: a bounded line diff
// for an overwrite or edit, and for a trash, move or dangerous shell command the
// number of files and bytes it touches (a bounded, time-limited walk) and whether
// the target lies outside the user's home. Only reads; never changes anything.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "text/json.h"

// The card's text for this call (the preview on the tool's row), or nullopt
// where the raw arguments say enough.
std::optional<std::string> change_preview(const std::string& name, const json& args);

// The previews the rows of the tools name: a new file or the diff of an
// overwrite, the diff of an edit, what a trash or a move touches, and what a
// dangerous shell command names (always with the note that shell changes cannot
// be undone).
std::optional<std::string> write_preview(const json& args);
std::optional<std::string> edit_preview(const json& args);
std::optional<std::string> trash_preview(const json& args);
std::optional<std::string> move_preview(const json& args);
std::optional<std::string> shell_preview(const json& args);

// The detail of a confirmation card: the preview where there is one, else the
// arguments as indented JSON; a row may keep its arguments and put the preview after.
std::string confirm_detail(const std::string& name, const json& args);

// A readable diff of two texts: changed lines with two lines of context, at most
// `max_lines` lines shown. Binary content is described by its sizes.
std::string text_diff(std::string_view before, std::string_view after, size_t max_lines = 80);

struct Impact {
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool cut_short = false;  // the walk hit its entry or time limit: "至少"
};
// Counts the files and bytes under `path` without following links.
Impact measure_impact(const std::string& path, uint64_t max_entries = 100000,
                      std::chrono::milliseconds max_time = std::chrono::milliseconds(1500));
