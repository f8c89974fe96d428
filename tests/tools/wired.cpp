// The tool tests reach the tool servers' tools, their trust and the skills the
// way the application does, through the wiring every Backend sets up.
#include <gtest/gtest.h>

#include "app/startup.h"

namespace {

class Wired : public testing::Environment {
public:
    void SetUp() override { wire_extensions(); }
};

const testing::Environment* const wired = testing::AddGlobalTestEnvironment(new Wired);

}  // namespace
