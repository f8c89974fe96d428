#pragma once
#include "base/home.h"
