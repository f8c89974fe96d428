#pragma once
#include "store/trace.h"
