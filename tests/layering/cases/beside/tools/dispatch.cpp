# include "extensions/skills.h"
