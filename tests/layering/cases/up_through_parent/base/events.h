#pragma once
#include "../app/kelvo.h"
