#include "app/kelvo.h"
