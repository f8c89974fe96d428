#include "extensions/skills.h"
#include "store/trace.h"
