// Paths opened by handle, for changes that must not be steered elsewhere
// between a check and the act: a folder is opened one component at a time
// without following any link, the change is then made relative to that open
// folder, and the home guard looks at the folder that was opened (through its
// own "..", by device and inode), not at the name it was reached by.
#pragma once
#include <string>

#include "text/result.h"

namespace handles {

// An open descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens the folder at the absolute `path` without following a link anywhere
// along it. A link on the way fails ("路径中有链接…"); a missing part fails
// with the reason (on a read-only file system that is what is said).
Result<Fd> open_folder(const std::string& path);

// Whether the open folder is the application home or lies inside it.
bool folder_in_app_home(int dir);

// A place to change: the folder above `path` (absolute) with the links in its
// name followed once, then opened as above, refused when it is the home or
// inside it; and the last component's name in it, itself never followed.
struct Place {
    Fd dir;
    std::string name;
};
Result<Place> open_place(const std::string& path);

// The refusal when the opened folder is inside the home.
extern const char* const PLACE_IN_HOME;

}  // namespace handles
