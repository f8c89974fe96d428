/*
 * Turns a finished tool call into page events. The tool's spec decides what is reported: the
 * written file named in the arguments, a screenshot path found in the output text, or up to
 * MAX_SOURCES distinct web addresses from the output. Text tools and unknown tools report nothing.
 */
#include "agent/artifacts.h"

#include <algorithm>
#include <vector>

#include "text/split.h"
#include "text/utf8.h"
#include "tools/paths.h"
#include "tools/tool_specs.h"

namespace {

std::string strip_url_tail(std::string_view url) {
    static constexpr std::string_view TAILS[] = {",", ")", "、", "。", "】"};
    bool cut = true;
    while (cut) {
        cut = false;
        for (auto tail : TAILS) {
            if (url.ends_with(tail)) {
                url.remove_suffix(tail.size());
                cut = true;
            }
        }
    }
    return std::string(url);
}

void report_file(const json& args, const EventSink& sink) {
    auto path = args.find("path");
    if (path == args.end() || !path->is_string()) return;
    std::string resolved = resolve_path(path->get<std::string>());
    size_t slash = resolved.rfind('/');
    std::string label = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    sink(event::output_file(resolved, label));
}

void report_screenshot(const std::string& output, const EventSink& sink) {
    // The path runs from the first slash to the end of that line and is trimmed, so any text
    // before the slash on that line is dropped.
    size_t slash = output.find('/');
    if (slash == std::string::npos) return;
    size_t end = output.find('\n', slash);
    std::string path = text::trim(std::string_view(output).substr(slash, end == std::string::npos ? end : end - slash));
    sink(event::output_image(path, "截图"));
}

void report_sources(const std::string& output, const EventSink& sink) {
    std::vector<std::string_view> found;
    for (auto word : text::split_words(output)) {
        if (found.size() == MAX_SOURCES) break;
        // Duplicates are compared as whole words before their tails are stripped, so two addresses
        // that differ only in trailing punctuation are both kept.
        if (word.size() < 7 || !(word.starts_with("http://") || word.starts_with("https://"))) continue;
        if (std::find(found.begin(), found.end(), word) != found.end()) continue;
        found.push_back(word);
    }
    for (auto url : found) sink(event::source(text::sanitize(strip_url_tail(url))));
}

}  // namespace

void report_artifacts(const std::string& tool, const json& args, const std::string& output, const EventSink& sink) {
    const ToolSpec* spec = find_tool_spec(tool);
    if (!spec) return;
    switch (spec->behaviour.output) {
    case ToolSpec::Output::WrittenFile:
        if (args.is_object()) report_file(args, sink);
        break;
    case ToolSpec::Output::Screenshot:
        report_screenshot(output, sink);
        break;
    case ToolSpec::Output::Sources:
        report_sources(output, sink);
        break;
    case ToolSpec::Output::Text:
        break;
    }
}
