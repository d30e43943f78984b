// Effects: the textured plane. (in progress)
#include "objectslol.h"

void plane() {}
