#pragma once
#include "agent/turn.h"
