#include "tools/access.h"
#include "access.h"
#include "base/home.h"
