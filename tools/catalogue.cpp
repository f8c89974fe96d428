/*
 * Turns the tool table into what callers read: the list of definitions on offer, the label of a
 * call, the recognition and display of external "mcp__" names, and typed reads of call arguments.
 * The argument readers never throw: a wrong JSON type, a missing key or a non-object `args` comes
 * back as nothing, and the require_ forms turn that into the failure "缺 <key>".
 */
#include "tools/catalogue.h"

#include "tools/tool_specs.h"

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not matched again.
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

}  // namespace

const std::vector<ToolDef>& tool_definitions() {
    // Built once, on the first call, from the rows whose available() was true at that moment;
    // every later call returns the same vector.
    static const std::vector<ToolDef> defs = [] {
        std::vector<ToolDef> out;
        for (const auto& spec : tool_specs())
            if (spec.available()) out.push_back(spec.def);
        return out;
    }();
    return defs;
}

bool is_external_tool_name(std::string_view name) {
    if (name.size() <= 4 || !name.starts_with("mcp__")) return false;
    int count = 0;
    // Counts non-overlapping "__" from the start: "mcp__srv__tool" finds them at bytes 3 and 8,
    // giving 2, while "mcp__tool" finds only one.
    for (size_t pos = name.find("__"); pos != std::string_view::npos; pos = name.find("__", pos + 2)) ++count;
    return count >= 2;
}

std::string external_tool_display(std::string_view name) {
    return replace_all(replace_all(std::string(name), "mcp__", ""), "__", " / ");
}

std::optional<std::string> arg_string(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint64_t> arg_count(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // A negative integer or any floating-point number, even 3.0, falls through to missing.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        if (v >= 0) return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<bool> arg_bool(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

Result<std::string> require_string(const json& args, const char* key) {
    auto value = arg_string(args, key);
    if (!value) return fail(std::string("缺 ") + key);
    return *value;
}

Result<std::string_view> require_string_view(const json& args, const char* key) {
    if (args.is_object())
        if (auto it = args.find(key); it != args.end() && it->is_string())
            return std::string_view(it->get_ref<const std::string&>());
    return fail(std::string("缺 ") + key);
}

std::string tool_label(const std::string& name, const json& args) {
    if (const ToolSpec* spec = find_tool_spec(name)) return spec->label(args);
    if (is_external_tool_name(name)) return "外部工具: " + external_tool_display(name);
    return name;
}
