#define KELVO_APP "app/kelvo.h"
#include KELVO_APP
