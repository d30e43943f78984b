// SPDX-License-Identifier: MIT
// The OSS device's own names, for whoever needs to reach the card beyond the seam: its
// descriptor and the ioctl helpers on it.
#pragma once

// The open OSS device, -1 when there is none.
extern int fd_dsp;

// ioctl on fd_dsp with a copy of value; what the driver writes back is dropped.
int t_ioctl(int request, int value);
// The same, but *value gets what the driver wrote back: the setting it actually took.
int t_ioctl_get(int request, int *value);
