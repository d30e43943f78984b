// SPDX-License-Identifier: MIT
// Effects: the textured plane, drawn with whatever texture and colour the caller has set.
#pragma once

void plane();
