// Small helpers shared by the port layer and the battery link.
#pragma once

// Suspends the program for the given number of milliseconds (10 ms to a few seconds).
void msleep(int milliseconds);

// The value of the hexadecimal digits at the start of str (0 when it begins with none),
// accumulated in 32 bits.
int ahextoi(const char *str);
