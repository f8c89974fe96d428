#include "agent/turn.h"
