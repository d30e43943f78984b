// SPDX-License-Identifier: MIT
// Wait statuses, as waitpid gives them (and wait_exit, run and the demo's records hold them).
#pragma once

// -1 (no status yet, or none in time) matches neither.
bool exited_with(int status, int code);
bool killed_by(int status, int sig);
