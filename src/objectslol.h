// Effects: the textured plane.
#pragma once

void plane();
