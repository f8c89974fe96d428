#include "store/trace.h"
