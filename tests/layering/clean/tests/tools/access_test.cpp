#include <gtest/gtest.h>
#include "tools/access.h"
