/*
 * Manages the skill folders under the skills directory: it finds skills by walking for SKILL.md
 * files, parses their headers, keeps on/off switches in enabled.json, installs repositories with a
 * shallow git clone, and removes folders. scan_folder turns a folder path into an id with "/"
 * written as "__", and skill_remove turns that back into a path; belongs_to ties the ids found
 * after a clone to the cloned folder. Switches are read through read_enabled, and save_enabled
 * refuses to write while the existing file is damaged, so each command that changes switches does
 * load_enabled and then save_enabled. skills_list and enabled_skills_listing call
 * seed_builtin_skills before anything else.
 */
#include "extensions/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/home.h"
#include "base/hosts.h"
#include "store/trace.h"
#include "text/files.h"
#include "text/utf8.h"
#include "base/tool_types.h"
#include "base/process.h"

namespace fs = std::filesystem;

namespace {

// Seconds git clone may run before run_with_timeout stops it.
constexpr int kCloneSeconds = 90;

std::string enabled_path() { return skills_dir() + "/enabled.json"; }

void scan_folder(const fs::path& root, const fs::path& folder, int depth, std::vector<Skill>& out) {
    // The skills folder is depth 0, so a SKILL.md is found at most four folders down.
    if (depth > 4) return;
    if (auto text = files::read_all((folder / "SKILL.md").string())) {
        if (auto skill = parse_skill(*text)) {
            std::string relative = fs::relative(folder, root).generic_string();
            std::string id;
            // fs::relative of the root to itself gives ".", so a SKILL.md directly in the skills
            // folder gets the id "root".
            if (relative.empty() || relative == ".") {
                id = "root";
            } else {
                // For example, the folder "repo/sub" becomes the id "repo__sub".
                for (size_t at = 0; at < relative.size(); ++at) id += relative[at] == '/' ? std::string("__") : std::string(1, relative[at]);
            }
            skill->id = id;
            out.push_back(std::move(*skill));
            // A folder with a parseable SKILL.md is a leaf: folders inside it are not scanned. A
            // SKILL.md without a header does not stop the descent.
            return;
        }
    }
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        // Hidden folders such as a clone's .git are skipped.
        if (name.starts_with(".")) continue;
        std::error_code type_ec;
        // Links are not followed, and an entry whose type cannot be read is skipped like a file.
        if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
        scan_folder(root, entry.path(), depth + 1, out);
    }
}

json skill_object(const Skill& skill, const std::map<std::string, bool>& enabled) {
    auto on = enabled.find(skill.id);
    return {{"id", skill.id},
            {"label", skill.label.empty() ? skill.id : skill.label},
            {"description", skill.description},
            {"builtin", skill.builtin},
            {"enabled", on != enabled.end() && on->second}};
}

bool valid_name(const std::string& name) {
    // At most 80 characters of ASCII letters, digits, "-", "." and "_", with no "..". "__" is
    // allowed, so nested ids such as "repo__sub" pass.
    if (name.empty() || name.size() > 80 || name.find("..") != std::string::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_');
    });
}

// A repository's skills are its own folder and what lies inside it: "web" must
// not claim the built-in "webapp".
bool belongs_to(const std::string& id, const std::string& repo) {
    // For the repository "web", both "web" and "web__tools" belong, while "webapp" does not.
    return id == repo || id.starts_with(repo + "__");
}

}  // namespace

std::string skills_dir() {
    std::string dir = home_path("skills");
    files::ensure_dir(dir);
    return dir;
}

void seed_builtin_skills() {
    std::string dir = skills_dir();
    std::string marker = dir + "/.builtins_v1";
    // Once the marker exists nothing is written again, so built-in folders the user deletes stay
    // deleted.
    if (files::exists(marker)) return;
    std::map<std::string, bool> all_on;
    for (const auto& skill : builtin_skills()) {
        std::string folder = dir + "/" + skill.id;
        files::ensure_dir(folder);
        // The header matches parse_skill: "name" first sets the label to the id, and the "label"
        // line after it replaces that.
        std::string text = std::string("---\nname: ") + skill.id + "\nlabel: " + skill.label +
                           "\ndescription: " + skill.description + "\nbuiltin: true\n---\n" + skill.body + "\n";
        (void)files::write_atomic(folder + "/SKILL.md", text);
        all_on[skill.id] = true;
    }
    (void)files::write_atomic(marker, "1");
    // An existing enabled.json is left alone, keeping the user's switches.
    if (!files::exists(enabled_path())) (void)save_enabled(all_on);
}

std::optional<Skill> parse_skill(const std::string& text) {
    if (!text.starts_with("---")) return std::nullopt;
    // The header ends at the first line starting with "---" after the opening one.
    auto close = text.find("\n---", 3);
    if (close == std::string::npos) return std::nullopt;
    Skill skill;
    std::string header = text.substr(3, close - 3);
    size_t start = 0;
    // Using <= lets a last line without a newline be read; start then passes the size and the loop
    // ends.
    while (start <= header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        auto colon = line.find(':');
        // Lines without a colon are ignored; the value starts after the first colon, so
        // "description: a: b" keeps "a: b".
        if (colon == std::string::npos) continue;
        std::string key = text::trim(line.substr(0, colon));
        std::string value = text::trim(line.substr(colon + 1));
        if (key == "label") skill.label = value;
        else if (key == "name" && skill.label.empty()) skill.label = value;
        else if (key == "description") skill.description = value;
        else if (key == "builtin") skill.builtin = value == "true";
    }
    // Skipping four characters passes "\n---"; the newlines that follow are stripped below.
    std::string body = text.substr(close + 4);
    size_t lead = body.find_first_not_of('\n');
    skill.body = lead == std::string::npos ? "" : body.substr(lead);
    return skill;
}

std::vector<Skill> scan_skills() {
    fs::path root = skills_dir();
    std::vector<Skill> skills;
    scan_folder(root, root, 0, skills);
    // Sorting by id gives a stable order for listings and for lookups by label.
    std::sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) { return a.id < b.id; });
    return skills;
}

namespace {

// The switches kept in enabled.json, or nullopt with the cause when the file is
// there but cannot be read as an object.
std::optional<std::map<std::string, bool>> read_enabled(std::string& cause) {
    std::map<std::string, bool> enabled;
    // A missing file is not damage: it reads as no switches at all.
    if (!files::entry_exists(enabled_path())) return enabled;
    auto text = files::read_all(enabled_path());
    if (!text) {
        cause = text.error();
        return std::nullopt;
    }
    json map = jsonx::parse_or_null(*text);
    if (!map.is_object()) {
        cause = "不是有效的 JSON 对象";
        return std::nullopt;
    }
    // A value that is not a boolean reads as off.
    for (const auto& [id, value] : map.items()) enabled[id] = value.is_boolean() && value.get<bool>();
    return enabled;
}

}  // namespace

std::map<std::string, bool> load_enabled() {
    std::string cause;
    if (auto enabled = read_enabled(cause)) return *enabled;
    // A damaged file must not turn every skill off: the built-in ones stay on in
    // memory, and the file is left as it is for the user to mend.
    trace("skills_enabled_damaged", json{{"path", enabled_path()}, {"error", cause}});
    std::map<std::string, bool> defaults;
    // Installed skills read as off until the file is mended, since only built-in ids are put back
    // on.
    for (const auto& skill : builtin_skills()) defaults[skill.id] = true;
    return defaults;
}

Status save_enabled(const std::map<std::string, bool>& enabled) {
    std::string cause;
    // The file is read only to make sure it is sound; the map passed in then replaces it whole.
    if (!read_enabled(cause))
        return fail("skills/enabled.json 已损坏(" + cause + "),为免覆盖没有保存;请修复或删除该文件后重试");
    json map = json::object();
    for (const auto& [id, on] : enabled) map[id] = on;
    return files::write_atomic(enabled_path(), map.dump(2) + "\n");
}

bool is_valid_skill_id(const std::string& id) { return valid_name(id); }

json skills_list() {
    seed_builtin_skills();
    auto enabled = load_enabled();
    json list = json::array();
    for (const auto& skill : scan_skills()) list.push_back(skill_object(skill, enabled));
    return list;
}

json skills_search(const std::string& query) {
    std::string wanted = text::lower(text::trim(query));
    json all = skills_list();
    // An empty or blank query returns every skill.
    if (wanted.empty()) return all;
    json found = json::array();
    for (const auto& skill : all) {
        for (const char* key : {"label", "description", "id"}) {
            // The first matching key is enough, so a skill appears once even when several keys
            // match.
            if (text::lower(skill[key].get<std::string>()).find(wanted) != std::string::npos) {
                found.push_back(skill);
                break;
            }
        }
    }
    return found;
}

Status skill_set_enabled(const std::string& id, bool on) {
    if (!is_valid_skill_id(id)) return fail("非法技能 id");
    auto enabled = load_enabled();
    // An id that no folder has is stored anyway.
    enabled[id] = on;
    return save_enabled(enabled);
}

Status skill_remove(const std::string& id) {
    if (!is_valid_skill_id(id)) return fail("非法技能 id");
    std::string relative = id;
    // Turns the id back into a path: "repo__sub" becomes "repo/sub".
    for (size_t at; (at = relative.find("__")) != std::string::npos;) relative.replace(at, 2, "/");
    std::error_code ec;
    fs::path root = fs::canonical(skills_dir(), ec);
    if (ec) return fail(ec.message());
    fs::path folder = fs::path(skills_dir()) / relative;
    fs::path resolved = fs::canonical(folder, ec);
    if (!ec) {
        // The resolved path must start with the whole canonical root and go past it, so the skills
        // folder itself or anything outside is refused.
        auto [root_end, inside] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (root_end != root.end() || inside == resolved.end()) return fail("路径越界");
        // A link inside the skills folder is removed itself; what it points to is
        // not the skill's to delete.
        std::error_code link_ec;
        if (fs::is_symlink(folder, link_ec)) fs::remove(folder, ec);
        else fs::remove_all(resolved, ec);
        if (ec) return fail(ec.message());
    }
    // The switch is dropped even when the folder no longer resolves and nothing was deleted.
    auto enabled = load_enabled();
    enabled.erase(id);
    (void)save_enabled(enabled);
    return {};
}

Result<std::string> skill_install_git(const std::string& url_arg) {
    std::string url = text::trim(url_arg);
    std::string prefix = hosts::skills();
    // The address must begin with the allowed prefix and have more after it.
    if (!url.starts_with(prefix) || url.size() == prefix.size())
        return fail("只支持以 " + prefix + " 开头的公开仓库地址");
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        // Control characters and the listed shell characters are refused outright.
        if (u < 0x20 || u == 0x7f || std::string_view(" \"$&';`|").find(c) != std::string_view::npos)
            return fail("地址包含非法字符");
    }
    std::string trimmed = url;
    while (trimmed.ends_with("/")) trimmed.pop_back();
    while (trimmed.ends_with(".git")) trimmed.resize(trimmed.size() - 4);
    // A trailing "/" and ".git" are cut first, so "<prefix>owner/tools.git/" gives the folder name
    // "tools".
    std::string name = trimmed.substr(trimmed.rfind('/') + 1);
    if (!valid_name(name)) return fail("无法从地址解析出有效仓库名");
    std::string dest = skills_dir() + "/" + name;
    struct stat st;
    // lstat also sees a dangling link at the destination and refuses it.
    if (::lstat(dest.c_str(), &st) == 0) return fail("「" + name + "」已存在,先删除再重装");

    // An argument list, never a shell; "--" keeps the address from reading as an option.
    ProcessCommand git{"git", {"clone", "--depth", "1", "--", url, dest}, "", std::nullopt,
                       {"GIT_TERMINAL_PROMPT=0"}};
    // The environment line turns off git's terminal prompts, so a private repository fails at once
    // instead of waiting for credentials.
    auto run = run_with_timeout(git, kCloneSeconds);
    std::error_code ec;
    // When git cannot be started, nothing was cloned and there is nothing to clean up.
    if (!run) return fail("git 不可用: " + run.error());
    if (run->timed_out || run->exit_code != 0) {
        fs::remove_all(dest, ec);
        // git's error output is trimmed and cut in the middle to 300 characters.
        return fail("克隆失败: " + truncate_middle(text::trim(run->stderr_text), 300));
    }
    std::vector<Skill> installed;
    for (auto& skill : scan_skills())
        if (belongs_to(skill.id, name)) installed.push_back(std::move(skill));
    if (installed.empty()) {
        fs::remove_all(dest, ec);
        return fail("这个仓库里没找到 SKILL.md(技能需含 frontmatter 的 SKILL.md)");
    }
    auto enabled = load_enabled();
    std::string labels;
    for (const auto& skill : installed) {
        // Every newly found skill is switched on.
        enabled[skill.id] = true;
        if (!labels.empty()) labels += "、";
        labels += skill.label.empty() ? "(未命名)" : skill.label;
    }
    (void)save_enabled(enabled);
    return "已安装 " + std::to_string(installed.size()) + " 个技能:" + labels;
}

Result<std::string> use_skill(const std::string& name) {
    std::string wanted = text::trim(name);
    for (const auto& skill : scan_skills())
        if (skill.id == wanted || skill.label == wanted) return skill.body;
    return fail("没有名为「" + name + "」的技能,先确认它已安装且名字对得上");
}

Result<std::string> tool_use_skill(const json& args) {
    return use_skill(args.is_object() ? jsonx::str_or(args, "name") : std::string());
}

std::string enabled_skills_listing() {
    seed_builtin_skills();
    auto enabled = load_enabled();
    std::string lines;
    for (const auto& skill : scan_skills()) {
        auto on = enabled.find(skill.id);
        // Skills that are off or missing from enabled.json are left out.
        if (on == enabled.end() || !on->second) continue;
        if (!lines.empty()) lines += "\n";
        // Each line reads "- label(id): description", with the id standing in for an empty label.
        lines += "- " + (skill.label.empty() ? skill.id : skill.label) + "(" + skill.id + "): " + skill.description;
    }
    return lines;
}
