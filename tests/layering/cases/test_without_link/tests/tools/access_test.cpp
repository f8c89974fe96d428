#include "tools/access.h"
#include "agent/turn.h"
