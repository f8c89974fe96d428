#pragma once
#include "tools/access.h"
#include "extensions/skills.h"
