#pragma once
#include "text/../app/kelvo.h"
