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

// The card's text for this call, or nullopt where the raw arguments say enough.
std::optional<std::string> change_preview(const std::string& name, const json& args);

// The detail of a confirmation card: the preview where there is one, else the
// arguments as indented JSON; a shell command keeps its arguments and gets the note.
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
