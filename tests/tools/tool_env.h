// A private user home and application home for one test: HOME and KELVO_HOME
// point into a fresh temporary folder and are restored afterwards.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/testkit/testkit.h"

namespace tooltest {

class ToolHome : public testing::Test {
protected:
    std::string root = testkit::make_temp_dir("kelvo-tools");
    std::string home = root + "/home";
    std::string app = home + "/.kelvo";
    testkit::ScopedEnv home_env{"HOME", make_dirs(home)};
    testkit::ScopedEnv app_env{"KELVO_HOME", make_dirs(app)};
    // The trash is found through XDG_DATA_HOME; unset, it lies in the private home.
    testkit::ScopedEnv data_env{"XDG_DATA_HOME", std::nullopt};

    void TearDown() override { testkit::remove_tree(root); }

    std::string in_home(const std::string& rel) const { return home + "/" + rel; }

    static std::string make_dirs(const std::string& path) {
        std::filesystem::create_directories(path);
        return path;
    }
};

}  // namespace tooltest
