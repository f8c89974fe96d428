#include "app/kelvo.h"
#include "../kelvo.h"
