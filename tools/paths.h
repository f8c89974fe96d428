// How a path argument of a tool becomes an absolute path: relative paths and "~"
// are taken from the user's home folder, never from the process's working folder.
#pragma once
#include <string>
#include <string_view>

std::string resolve_path(std::string_view path);

// The path with ".", ".." and repeated slashes removed, and every symbolic link
// that exists along it followed (also a dangling one as the last part). Parts that
// do not exist are kept as written. `path` must be absolute.
std::string canonical_path(const std::string& path);

// The path with ".", ".." and repeated slashes removed, without looking at the
// disk ("/a/./b/../c" is "/a/c"). `path` must be absolute.
std::string lexical_path(std::string_view path);
