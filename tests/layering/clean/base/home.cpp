#include "base/home.h"
#include <string>
#include <sys/stat.h>
