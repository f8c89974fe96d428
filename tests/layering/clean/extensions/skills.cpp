#include "extensions/skills.h"
